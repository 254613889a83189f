#include "platform/Xml.h"

#include <pugixml.hpp>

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
    return AsNode(Node).attribute(std::string(Name).c_str()).value();
}

std::optional<TXmlNode> TXmlNode::Child(int Position) const {
    if (Position < 0)
        return std::nullopt;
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
