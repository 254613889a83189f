#pragma once

// A documentation page whose examples the tests send to the real program: its directives
// ("<!-- name: value -->" lines) and fenced blocks ("```kind" … "```"), in page order.

#include <string>
#include <vector>

struct TDocItem {
    enum class TKind { Directive, Block } Kind;
    std::string Name; // the directive's name, or the block's kind
    std::string Text; // the directive's value (trimmed), or the block's lines joined by '\n'
    int Line = 0;     // where it starts on the page
};

std::vector<TDocItem> ReadDocPage(const std::string& Path);

// "K=V K=V" as lines, each ended by Break.
std::string PairLines(const std::string& Pairs, const std::string& Break);

// Expected with "…" standing for any text in which Never does not occur.
bool MatchesPage(const std::string& Expected, const std::string& Actual, char Never);
