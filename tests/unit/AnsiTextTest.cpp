#include "platform/AnsiText.h"

#include <gtest/gtest.h>

using namespace AnsiText;

TEST(AnsiText, ChineseRoundTripsThroughGbk) {
    EXPECT_EQ(Utf8ToAnsi("门锁 ok"), "\xC3\xC5\xCB\xF8 ok");
    EXPECT_EQ(AnsiToUtf8("\xC3\xC5\xCB\xF8 ok"), "门锁 ok");
    const std::string Text = "发卡成功,卡号为:123（全角）！";
    EXPECT_EQ(AnsiToUtf8(Utf8ToAnsi(Text)), Text);
}

TEST(AnsiText, WhatGbkCannotHoldBecomesQuestionMark) {
    EXPECT_EQ(Utf8ToAnsi("a😀b"), "a?b");
    EXPECT_EQ(Utf8ToAnsi("x\xC0\x80y"), "x??y");   // not UTF-8 at all
    EXPECT_EQ(Utf8ToAnsi("end\xE9\x97"), "end??"); // each stray byte
    EXPECT_EQ(AnsiToUtf8("a\xFF"
                         "b"),
              "a?b");
}

TEST(AnsiText, WellFormedUtf8) {
    struct TCase {
        const char* Bytes;
        bool Valid;
    };
    const TCase Cases[] = {
        {"", true},
        {"plain <x/>", true},
        {"张三", true},
        {"\xF0\x9F\x98\x80", true},  // U+1F600
        {"\xF4\x8F\xBF\xBF", true},  // U+10FFFF
        {"\xC0\x80", false},         // overlong NUL
        {"\xC1\xBF", false},         // overlong
        {"\xE0\x80\x80", false},     // overlong three bytes
        {"\xF0\x80\x80\x80", false}, // overlong four bytes
        {"\xED\xA0\x80", false},     // surrogate
        {"\xF4\x90\x80\x80", false}, // above U+10FFFF
        {"\xF5\x80\x80\x80", false}, // lead above F4
        {"\xE9\x97", false},         // truncated at the end
        {"\xE9\x97x", false},        // truncated in the middle
        {"\x80", false},             // lone continuation
        {"ok\xFF", false},
    };
    for (const auto& Case : Cases)
        EXPECT_EQ(IsWellFormedUtf8(Case.Bytes), Case.Valid) << testing::PrintToString(Case.Bytes);
}
