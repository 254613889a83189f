#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace pugi {
class xml_document;
class xml_node;
} // namespace pugi

class EXmlParseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// False when a character reference in Text (&#N; or &#xN;) names NUL, a surrogate, a
// non-character or no code point at all: decoded, it would cut the text short or make it
// ill-formed UTF-8.
bool CharacterReferencesAreCharacters(std::string_view Text);

// A node of a parsed request; valid while its document lives.
class TXmlNode {
public:
    // The attribute's value; empty when the node has no such attribute.
    std::string Attribute(std::string_view Name) const;
    // The child at Position (from 0), counting every child element, every comment, CDATA section
    // and processing instruction, and every run of non-blank text after the first child element;
    // nullopt past the last one.
    std::optional<TXmlNode> Child(int Position) const;
    // Text as written with entities and character references replaced, not trimmed; empty for an
    // element that holds only white space.
    std::string Value() const;

private:
    friend class TXmlDocument;
    explicit TXmlNode(const void* ANode) : Node(ANode) {}
    const void* Node; // pugi::xml_node_struct
};

// A request parsed from UTF-8 text, whatever encoding its declaration names. DTD entities are
// never expanded.
class TXmlDocument {
public:
    TXmlDocument();
    ~TXmlDocument();
    TXmlDocument(const TXmlDocument&) = delete;
    TXmlDocument& operator=(const TXmlDocument&) = delete;

    // Throws EXmlParseError for text that is not well-formed or has no root element.
    void LoadFromText(std::string_view Text);
    TXmlNode Root() const;

private:
    std::unique_ptr<pugi::xml_document> Document;
};
