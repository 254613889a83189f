/*
 * Pins down how TXmlDocument turns a text into numbered children of the root: which nodes take a
 * position, how their values read, and which texts are refused. Most tests go through Values,
 * which loads a text and lists the children's values in order.
 */
#include "platform/Xml.h"

#include <gtest/gtest.h>
#include <vector>

namespace {

// Walks positions from 0 until Child returns nothing. A child with an empty value still counts and
// adds "".
std::vector<std::string> Values(const std::string& Text) {
    TXmlDocument Document;
    Document.LoadFromText(Text);
    std::vector<std::string> Result;
    for (int I = 0; auto Child = Document.Root().Child(I); ++I)
        Result.push_back(Child->Value());
    return Result;
}

using TList = std::vector<std::string>;

} // namespace

TEST(Xml, PrettyPrintedAndOneLineReadTheSame) {
    const TList Expected{"", "R1", "00"};
    EXPECT_EQ(Values("<r type='x'><a/><b>R1</b><c>00</c></r>"), Expected);
    EXPECT_EQ(
        Values("<?xml version=\"1.0\"?>\r\n<r type='x'>\r\n  <a/>\r\n  <b>R1</b>\n\t<c>00</c>\n"
               "</r>\n"),
        Expected);
}

TEST(Xml, CountsCommentsCdataPisAndTextAfterAnElement) {
    // The comment takes position 1 and moves the second element to 2.
    EXPECT_EQ(Values("<r><a>1</a><!-- note --><b>2</b></r>"), (TList{"1", " note ", "2"}));
    // Text before the first element takes no position; text after an element does, unless it is
    // blank, as the next check shows.
    EXPECT_EQ(Values("<r>root text<a>1</a>tail<![CDATA[<raw>]]><?pi body?></r>"),
              (TList{"1", "tail", "<raw>", "body"}));
    EXPECT_EQ(Values("<r>  \n  <a>1</a>  \n  </r>"), (TList{"1"}));
}

TEST(Xml, ValuesAreUntrimmedWithEntitiesReplaced) {
    // Blanks around text are kept, but a value of blanks alone reads as empty.
    EXPECT_EQ(Values("<r><a>  张 三 </a><b>   </b><c>&lt;&amp;&#x41;&#66;</c><d/></r>"),
              (TList{"  张 三 ", "", "<&AB", ""}));
}

TEST(Xml, AttributesAndAbsentPositions) {
    TXmlDocument Document;
    Document.LoadFromText("<r type=' IssueCard '><a/></r>");
    // Attribute values keep their blanks and names are case-sensitive; an absent attribute reads
    // as empty.
    EXPECT_EQ(Document.Root().Attribute("type"), " IssueCard ");
    EXPECT_EQ(Document.Root().Attribute("Type"), "");
    EXPECT_FALSE(Document.Root().Child(1).has_value());
    EXPECT_FALSE(Document.Root().Child(-1).has_value());
}

TEST(Xml, BytesAreUtf8WhateverTheDeclarationSays) {
    EXPECT_EQ(Values("<?xml version=\"1.0\" encoding=\"GBK\"?><r><a>张三</a></r>"),
              (TList{"张三"}));
    EXPECT_EQ(Values("<?xml version=\"1.0\" encoding=\"UTF-16\"?><r><a>é</a></r>"), (TList{"é"}));
}

TEST(Xml, DtdEntitiesAreNeverExpanded) {
    // Expanded, a would be 10 bytes, b 100 and c 1000. A result below 10 bytes shows that not even
    // a was expanded.
    const std::string Laughs = "<!DOCTYPE r [<!ENTITY a \"aaaaaaaaaa\">"
                               "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
                               "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">]>"
                               "<r><x>&c;</x></r>";
    const TList Got = Values(Laughs);
    ASSERT_EQ(Got.size(), 1u);
    EXPECT_LT(Got[0].size(), 10u);
}

TEST(Xml, MalformedTextIsRefused) {
    for (const char* Text : {"", "   ", "not xml", "<r><a></r>", "<r></R>", "<!-- only -->",
                             "<r type='x'", "\xEF\xBB\xBF"}) {
        // A new document for each text, so no state carries over from the failure before.
        TXmlDocument Document;
        EXPECT_THROW(Document.LoadFromText(Text), EXmlParseError) << Text;
    }
}
