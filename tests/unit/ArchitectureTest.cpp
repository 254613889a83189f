// The layers of the code, as docs/ARCHITECTURE.md draws them, held by the includes themselves:
// no file includes a higher layer, and no two folders include each other.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Low to high; a folder may include its own layer's files and lower ones. The forms (*FormUnit)
// are the GUI library's, whichever folder their subject puts them in.
const std::map<std::string, int> Layers{
    {"platform", 0}, {"config", 1},  {"store", 2}, {"devices", 3}, {"card", 4},  {"handlers", 5},
    {"link", 5},     {"service", 6}, {"gui", 7},   {"shell", 8},   {"tools", 8},
};

// The layer a file belongs to, by its path from the repository's src/ or tools/.
std::string LayerOf(const std::string& Path) {
    const fs::path P(Path);
    const std::string Name = P.stem().string();
    const std::string Top = P.begin()->string();
    if (Top != "shell" && Top != "tools" && Name.size() > 8 &&
        Name.compare(Name.size() - 8, 8, "FormUnit") == 0)
        return "gui";
    return Top;
}

struct TInclude {
    std::string From, To; // paths below src/ (tools/ files as "tools/...")
};

std::vector<TInclude> Includes() {
    const fs::path Root(VELAHOSTRA_SOURCE_DIR);
    static const std::regex Line(R"(^\s*#\s*include\s*"([^"]+)\")");
    std::vector<TInclude> Found;
    for (const auto& [Dir, Prefix] : {std::pair{Root / "src", std::string()},
                                      std::pair{Root / "tools", std::string("tools/")}}) {
        for (const auto& Entry : fs::recursive_directory_iterator(Dir)) {
            const auto Ext = Entry.path().extension();
            if (!Entry.is_regular_file() || (Ext != ".h" && Ext != ".cpp"))
                continue;
            const std::string From = Prefix + fs::relative(Entry.path(), Dir).generic_string();
            std::ifstream In(Entry.path());
            std::smatch Match;
            for (std::string Text; std::getline(In, Text);)
                if (std::regex_search(Text, Match, Line) && Layers.count(LayerOf(Match[1])))
                    Found.push_back({From, Match[1]});
        }
    }
    return Found;
}

} // namespace

TEST(ArchitectureTest, NoFileIncludesAHigherLayerAndNoFoldersIncludeEachOther) {
    const auto All = Includes();
    ASSERT_GT(All.size(), 100u); // the tree was found and read
    std::map<std::string, std::set<std::string>> Uses;
    for (const auto& Include : All) {
        const std::string From = LayerOf(Include.From), To = LayerOf(Include.To);
        ASSERT_TRUE(Layers.count(From)) << Include.From << " lies in no layer";
        if (From == To)
            continue;
        Uses[From].insert(To);
        EXPECT_LT(Layers.at(To), Layers.at(From))
            << Include.From << " (" << From << ") includes " << Include.To << " (" << To
            << "): a layer uses only lower ones";
    }
    // Folders of one layer never include each other, and no chain of includes comes back.
    std::set<std::string> Done, OnPath;
    std::vector<std::string> Path;
    const std::function<void(const std::string&)> Visit = [&](const std::string& Node) {
        if (Done.count(Node))
            return;
        OnPath.insert(Node);
        Path.push_back(Node);
        for (const auto& Next : Uses[Node]) {
            if (OnPath.count(Next)) {
                std::string Cycle;
                for (const auto& Step : Path)
                    Cycle += Step + " -> ";
                ADD_FAILURE() << "folders include each other: " << Cycle << Next;
            } else {
                Visit(Next);
            }
        }
        Path.pop_back();
        OnPath.erase(Node);
        Done.insert(Node);
    };
    for (const auto& [Node, Rank] : Layers)
        Visit(Node);
}

TEST(ArchitectureTest, TheArchitecturePageWritesTheLayersThisTestHolds) {
    std::map<int, std::vector<std::string>> ByRank;
    for (const auto& [Name, Rank] : Layers)
        ByRank[Rank].push_back(Name);
    std::string Order;
    for (auto& [Rank, Names] : ByRank) {
        // Within a layer, as the page writes them: the front ends XML first, then the programs.
        std::sort(Names.begin(), Names.end(), [](const std::string& A, const std::string& B) {
            const auto Place = [](const std::string& N) {
                return N == "handlers" || N == "shell" ? 0 : 1;
            };
            return Place(A) < Place(B);
        });
        for (size_t I = 0; I < Names.size(); ++I)
            Order += (I ? ", " : Order.empty() ? "" : " → ") + Names[I];
    }
    std::ifstream Page(fs::path(VELAHOSTRA_SOURCE_DIR) / "docs" / "ARCHITECTURE.md");
    const std::string Text((std::istreambuf_iterator<char>(Page)), {});
    EXPECT_NE(Text.find("    " + Order + "\n"), std::string::npos) << Order;
}

namespace {

// Every source file of the programs, by its path from the repository.
std::map<std::string, std::string> Sources() {
    const fs::path Root(VELAHOSTRA_SOURCE_DIR);
    std::map<std::string, std::string> Files;
    for (const char* Dir : {"src", "tools", "levellock-sim", "tests", "bench"})
        for (const auto& Entry : fs::recursive_directory_iterator(Root / Dir)) {
            const auto Ext = Entry.path().extension();
            if (!Entry.is_regular_file() || (Ext != ".h" && Ext != ".cpp"))
                continue;
            std::ifstream In(Entry.path());
            Files[fs::relative(Entry.path(), Root).generic_string()] =
                std::string((std::istreambuf_iterator<char>(In)), {});
        }
    return Files;
}

} // namespace

// The page a newcomer reads first names nothing that is not there: every path, class and
// class's (or namespace's) function it names in backticks exists in the tree.
TEST(ArchitectureTest, TheArchitecturePageNamesOnlyWhatIsThere) {
    const fs::path Root(VELAHOSTRA_SOURCE_DIR);
    std::ifstream Page(Root / "docs" / "ARCHITECTURE.md");
    const std::string Text((std::istreambuf_iterator<char>(Page)), {});
    const auto Files = Sources();
    const auto Declares = [&](const std::string& Name) -> const std::string* {
        const std::regex Declaration("\\b(class|struct|enum class|namespace|using) " + Name +
                                     "\\b");
        for (const auto& [Path, Source] : Files)
            if (Source.find(Name) != std::string::npos && std::regex_search(Source, Declaration))
                return &Source;
        return nullptr;
    };
    static const std::regex Quoted("`([^`\\n]+)`");
    static const std::regex PathLike(R"(^[A-Za-z0-9_.-]+(/[A-Za-z0-9_.-]+)+/?$)");
    static const std::regex Qualified(R"(^([A-Z][A-Za-z0-9]*)((::[A-Za-z][A-Za-z0-9]*)+)$)");
    size_t Checked = 0;
    for (auto It = std::sregex_iterator(Text.begin(), Text.end(), Quoted);
         It != std::sregex_iterator(); ++It) {
        const std::string Name = (*It)[1];
        std::smatch Parts;
        if (std::regex_match(Name, PathLike)) {
            ++Checked;
            EXPECT_TRUE(fs::exists(Root / Name) || fs::exists(Root / "src" / Name))
                << "the page names " << Name << ", which is no path of the tree";
        } else if (std::regex_match(Name, Parts, Qualified)) {
            ++Checked;
            // The outermost name is declared; its last part is defined or declared somewhere.
            const std::string Outer = Parts[1], Last = Name.substr(Name.rfind("::") + 2);
            const std::string* Source = Declares(Outer);
            ASSERT_NE(Source, nullptr) << "the page names " << Name << ": no " << Outer;
            // "A::B" as written in a definition; for "N::A::B", "A::B".
            const size_t LastColons = Name.rfind("::");
            const size_t Before = Name.rfind("::", LastColons - 1);
            const std::string Member = Before == std::string::npos ? Name : Name.substr(Before + 2);
            bool Found = false;
            for (const auto& [Path, Each] : Files)
                Found = Found || Each.find(Member) != std::string::npos ||
                        (Each.find(Outer) != std::string::npos &&
                         std::regex_search(Each, std::regex("\\b" + Last + "\\s*\\(")));
            EXPECT_TRUE(Found) << "the page names " << Name << ", which is not in the tree";
        } else if (Name.size() > 2 && Name[0] == 'T' && std::isupper(Name[1]) &&
                   std::all_of(Name.begin(), Name.end(), [](char C) { return std::isalnum(C); })) {
            ++Checked;
            EXPECT_NE(Declares(Name), nullptr) << "the page names " << Name << ", which is no type";
        }
    }
    EXPECT_GT(Checked, 50u); // the page was read
}
