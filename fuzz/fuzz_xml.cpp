// The request view over pugixml: any bytes parse or fail cleanly, and every counted child reads.
#include "platform/Xml.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
    TXmlDocument Document;
    try {
        Document.LoadFromText(std::string_view(reinterpret_cast<const char*>(Data), Size));
    } catch (const EXmlParseError&) {
        return 0;
    }
    const TXmlNode Root = Document.Root();
    (void)Root.Attribute("type");
    int Count = 0;
    for (int I = 0; auto Child = Root.Child(I); ++I) {
        (void)Child->Value();
        (void)Child->Attribute("x");
        ++Count;
    }
    if (Root.Child(Count))
        __builtin_trap(); // positions past the last child have no node
    return 0;
}
