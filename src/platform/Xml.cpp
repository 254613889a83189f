/*
 * Wraps pugixml behind nodes that hold a bare pointer, and separately checks numeric character
 * references in raw text. LoadFromText fills the document, Root gives its top element, and the
 * node methods read on from there, each turning the pointer back into a pugixml handle. Nodes
 * point into the document's tree, so they must not be used once it is destroyed or loaded again.
 */
#include "platform/Xml.h"

#include <pugixml.hpp>

#include <algorithm>
#include <cstdint>

namespace {

pugi::xml_node AsNode(const void* Node) {
    return pugi::xml_node(static_cast<pugi::xml_node_struct*>(const_cast<void*>(Node)));
}

// Whitespace-only text never reaches the tree: pugixml drops it unless asked to keep it. Line
// breaks stay as written (CR LF is not folded to LF): values reach the device as the PMS sent them.
constexpr unsigned ParseFlags =
    (pugi::parse_default & ~pugi::parse_eol) | pugi::parse_comments | pugi::parse_pi;

} // namespace

std::string TXmlNode::Attribute(std::string_view Name) const {
    // The copy adds the terminating NUL that a view may lack. A missing attribute gives an empty
    // text.
    return AsNode(Node).attribute(std::string(Name).c_str()).value();
}

std::optional<TXmlNode> TXmlNode::Child(int Position) const {
    if (Position < 0)
        return std::nullopt;
    // For children text, element, text, position 0 is the element and 1 the second text. Comments
    // and processing instructions count wherever they stand.
    bool AfterElement = false;
    int Index = 0;
    for (pugi::xml_node Child : AsNode(Node).children()) {
        bool Counts = true;
        switch (Child.type()) {
        case pugi::node_element:
            AfterElement = true;
            break;
        case pugi::node_pcdata:
            Counts = AfterElement; // text before the first element is the root's own value
            break;
        default:
            break;
        }
        if (Counts && Index++ == Position)
            return TXmlNode(Child.internal_object());
    }
    return std::nullopt;
}

std::string TXmlNode::Value() const {
    const pugi::xml_node N = AsNode(Node);
    // An element's value is its first text or CDATA child, not all its text joined.
    if (N.type() == pugi::node_element)
        return N.text().get();
    return N.value();
}

TXmlDocument::TXmlDocument() : Document(std::make_unique<pugi::xml_document>()) {}

TXmlDocument::~TXmlDocument() = default;

void TXmlDocument::LoadFromText(std::string_view Text) {
    const pugi::xml_parse_result Result =
        Document->load_buffer(Text.data(), Text.size(), ParseFlags, pugi::encoding_utf8);
    if (!Result)
        throw EXmlParseError(std::string("XML parse error at offset ") +
                             std::to_string(Result.offset) + ": " + Result.description());
    if (!Document->document_element())
        throw EXmlParseError("XML document has no root element");
}

TXmlNode TXmlDocument::Root() const {
    return TXmlNode(Document->document_element().internal_object());
}

bool CharacterReferencesAreCharacters(std::string_view Text) {
    for (size_t At = Text.find("&#"); At != std::string_view::npos; At = Text.find("&#", At + 2)) {
        size_t I = At + 2;
        const bool Hex = I < Text.size() && (Text[I] == 'x' || Text[I] == 'X');
        I += Hex ? 1 : 0;
        std::uint64_t Code = 0;
        size_t Digits = 0;
        for (; I < Text.size(); ++I, ++Digits) {
            const char C = Text[I];
            int Digit = -1;
            if (C >= '0' && C <= '9')
                Digit = C - '0';
            else if (Hex && C >= 'a' && C <= 'f')
                Digit = C - 'a' + 10;
            else if (Hex && C >= 'A' && C <= 'F')
                Digit = C - 'A' + 10;
            if (Digit < 0)
                break;
            // Held at 0x110000, one past the last code point, so a long run of digits cannot
            // overflow into a valid value.
            Code = std::min<std::uint64_t>(Code * (Hex ? 16 : 10) + static_cast<unsigned>(Digit),
                                           0x110000);
        }
        if (Digits == 0 || I >= Text.size() || Text[I] != ';')
            continue; // no reference: the parser leaves it alone or refuses it
        // The mask drops the lowest bit, so the last two code points of every plane match: 0x1FFFF
        // gives 0xFFFE.
        const bool NonCharacter = (Code >= 0xFDD0 && Code <= 0xFDEF) || (Code & 0xFFFE) == 0xFFFE;
        if (Code == 0 || (Code >= 0xD800 && Code <= 0xDFFF) || NonCharacter || Code > 0x10FFFF)
            return false;
    }
    return true;
}
