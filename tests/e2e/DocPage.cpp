/*
 * Reads a documentation page into a list of items and compares text with the page's examples.
 * ReadDocPage goes through the lines once and is either inside a fenced block, gathering lines
 * unchanged, or outside, picking out fences and directives. A page that cannot be opened gives an
 * empty list.
 */
#include "DocPage.h"

#include <fstream>
#include <sstream>

std::vector<TDocItem> ReadDocPage(const std::string& Path) {
    std::ifstream In(Path);
    std::vector<TDocItem> Items;
    std::string Line;
    int Number = 0;
    TDocItem* Open = nullptr;
    while (std::getline(In, Line)) {
        ++Number;
        if (Open) {
            if (Line == "```")
                Open = nullptr;
            else
                Open->Text += (Open->Text.empty() ? "" : "\n") + Line;
            continue;
        }
        if (Line.rfind("```", 0) == 0) {
            Items.push_back({TDocItem::TKind::Block, Line.substr(3), "", Number});
            // This pointer into Items stays valid because nothing is added to Items until the
            // closing fence clears it.
            Open = &Items.back();
            continue;
        }
        const size_t Colon = Line.find(':'), End = Line.find("-->");
        // The colon must come before the comment's end: "<!-- note --> a: b" is no directive.
        if (Line.rfind("<!-- ", 0) != 0 || Colon == std::string::npos || End == std::string::npos ||
            Colon > End)
            continue;
        std::string Value = Line.substr(Colon + 1, End - Colon - 1);
        Value.erase(0, Value.find_first_not_of(' '));
        Value.erase(Value.find_last_not_of(' ') + 1);
        Items.push_back({TDocItem::TKind::Directive, Line.substr(5, Colon - 5), Value, Number});
    }
    return Items;
}

std::string PairLines(const std::string& Pairs, const std::string& Break) {
    std::istringstream In(Pairs);
    std::string Pair, Out;
    while (In >> Pair)
        Out += Pair + Break;
    return Out;
}

bool MatchesPage(const std::string& Expected, const std::string& Actual, char Never) {
    const std::string Any = "…";
    size_t From = 0, At = 0;
    bool First = true;
    for (;;) {
        const size_t Next = Expected.find(Any, From);
        // For the last piece Next is npos; the count is then far too large and substr stops at the
        // end.
        const std::string Piece = Expected.substr(From, Next - From);
        const size_t Found =
            First ? (Actual.compare(0, Piece.size(), Piece) == 0 ? 0 : std::string::npos)
                  : Actual.find(Piece, At);
        // With '|' as Never, "DA…|" matches "DA261215|": the gap "261215" holds no '|'.
        if (Found == std::string::npos ||
            Actual.substr(At, Found - At).find(Never) != std::string::npos)
            return false;
        At = Found + Piece.size();
        if (Next == std::string::npos)
            return At == Actual.size();
        From = Next + Any.size();
        First = false;
    }
}
