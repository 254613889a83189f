// docs/KEY-LINK.md's examples, sent to the real program over its key link and run with the real
// velahostra-pms: the page cannot drift from the wire.
#include "DocPage.h"
#include "ProgramSupport.h"

#include <algorithm>
#include <chrono>
#include <gtest/gtest.h>
#include <sstream>
#include <thread>

namespace {

const char Etx = '\x03';

// A page line as bytes on the link: one record in its frame, or, where the line shows the
// frame's bytes as ␂ and ␃, those bytes as they stand.
std::string Wire(std::string Line) {
    if (Line.find("␂") == std::string::npos && Line.find("␃") == std::string::npos)
        return "\x02" + Line + "\x03";
    for (const auto& [Shown, Byte] : {std::pair<std::string, char>{"␂", '\x02'}, {"␃", '\x03'}})
        for (size_t At; (At = Line.find(Shown)) != std::string::npos;)
            Line.replace(At, Shown.size(), 1, Byte);
    return Line;
}

std::vector<std::string> Lines(const std::string& Text) {
    std::istringstream In(Text);
    std::vector<std::string> Out;
    for (std::string Line; std::getline(In, Line);)
        Out.push_back(Line);
    return Out;
}

// A console line of the page, "velahostra-pms --port 8890 …", run with the built tool against
// LinkPort; its standard output only, as the page shows it.
TCommandRun RunConsole(const std::string& Command, int LinkPort) {
    const std::string Shown = "velahostra-pms --port 8890 ";
    EXPECT_EQ(Command.rfind(Shown, 0), 0u) << Command;
    return RunCommand(std::string("'") + VELAHOSTRA_BIN_DIR + "/velahostra-pms' --port " +
                      std::to_string(LinkPort) + " " + Command.substr(Shown.size()) +
                      " 2>/dev/null");
}

} // namespace

TEST(KeyLinkPage, EveryExampleIsWhatTheProgramAnswers) {
    const auto Items = ReadDocPage(VELAHOSTRA_SOURCE_DIR "/docs/KEY-LINK.md");
    std::string Options, RoomMap;
    for (const auto& Item : Items) {
        if (Item.Kind == TDocItem::TKind::Directive && Item.Name == "program")
            Options = PairLines(Item.Text, "\r\n");
        if (Item.Kind == TDocItem::TKind::Block && Item.Name == "room-map")
            RoomMap = Item.Text + "\n";
    }
    ASSERT_FALSE(Options.empty()) << "the page's program settings were not found";
    ASSERT_FALSE(RoomMap.empty()) << "the page's room map was not found";

    TProgramDir Program;
    const int LinkPort = FreePort();
    Program.WriteOptions(
        Options, "AllowedHosts=127.0.0.1\r\nKeyLinkPort=" + std::to_string(LinkPort) + "\r\n");
    ASSERT_EQ(Program.Setup(""), 0);
    WriteBytes(Program.File("rooms.csv"), RoomMap);
    ASSERT_EQ(Program.Setup("", {"--room-map", "'" + Program.File("rooms.csv") + "'"}), 0);
    Program.Encoder("");
    Program.Start();
    ASSERT_TRUE(Program.WaitListening());
    ASSERT_TRUE(Program.WaitPort(LinkPort));

    TTestClient Link(LinkPort);
    int Answers = 0, Commands = 0;
    bool Ended = false;
    for (const auto& Item : Items) {
        const std::string Where = "docs/KEY-LINK.md:" + std::to_string(Item.Line);
        if (Item.Kind == TDocItem::TKind::Directive) {
            if (Item.Name == "encoder") {
                Program.Encoder(PairLines(Item.Text, "\n"));
            } else if (Item.Name == "once written") {
                // The clerk places the next card once the key before it is made.
                const size_t Count = std::stoul(Item.Text);
                for (int I = 0; I < 400 && Cards(Program).size() < Count; ++I)
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                ASSERT_EQ(Cards(Program).size(), Count) << Where;
            }
        } else if (Item.Name == "pms") {
            for (const auto& Line : Lines(Item.Text)) {
                Link.Send(Wire(Line));
                Ended = Line.rfind("LE|", 0) == 0;
            }
        } else if (Item.Name == "program") {
            for (const auto& Expected : Lines(Item.Text)) {
                const auto Frame = Link.ReceiveThrough(Etx, 20000);
                ASSERT_TRUE(Frame && Frame->size() >= 2 && (*Frame)[0] == '\x02')
                    << Where << " expected " << Expected;
                const std::string Record = Frame->substr(1, Frame->size() - 2);
                EXPECT_TRUE(MatchesPage(Expected, Record, '|'))
                    << Where << "\n  page: " << Expected << "\n  wire: " << Record;
                ++Answers;
            }
        } else if (Item.Name == "console") {
            // "$ command" lines, each followed by what it prints.
            std::vector<std::pair<std::string, std::vector<std::string>>> Runs;
            for (const auto& Line : Lines(Item.Text)) {
                if (Line.rfind("$ ", 0) == 0)
                    Runs.push_back({Line.substr(2), {}});
                else if (!Runs.empty())
                    Runs.back().second.push_back(Line);
            }
            for (const auto& [Command, Expected] : Runs) {
                const TCommandRun Run = RunConsole(Command, LinkPort);
                const auto Printed = Lines(Run.Output);
                ASSERT_EQ(Printed.size(), Expected.size()) << Where << ": " << Run.Output;
                for (size_t I = 0; I < Expected.size(); ++I)
                    EXPECT_TRUE(MatchesPage(Expected[I], Printed[I], '|'))
                        << Where << "\n  page: " << Expected[I] << "\n  tool: " << Printed[I];
                const bool Ok = Printed.back().rfind("LA|", 0) == 0 ||
                                Printed.back().find("|ASOK|") != std::string::npos;
                EXPECT_EQ(Run.Exit, Ok ? 0 : 1) << Where;
                ++Commands;
            }
        }
    }
    EXPECT_GE(Answers, 15) << "the page's examples were not found";
    EXPECT_GE(Commands, 3);
    ASSERT_TRUE(Ended) << "the page's link does not end with LE";
    EXPECT_TRUE(Link.WaitForClose());

    // What reached the lock: 1205 at building 1, floor 12, room 5, its duplicate from the first
    // card's start; 1206's two keys from one start; the repeated request wrote nothing.
    const auto Keys = Cards(Program);
    ASSERT_EQ(Keys.size(), 5u);
    EXPECT_EQ(Keys[0].Room, "01010c05");
    EXPECT_EQ(Keys[1].Room, "01010c05");
    EXPECT_EQ(Keys[1].Start, Keys[0].Start);
    EXPECT_EQ(Keys[2].Room, "01010c06");
    EXPECT_EQ(Keys[3].Start, Keys[2].Start);
    // Both deletes are in the records, the key link's requests under their own ids.
    EXPECT_EQ(QueryRows(Program.File("Client.mdb"),
                        "select count(*) from T_IssueCardRecord where Outcome = 'erased'"),
              (TRows{{"2"}}));
    EXPECT_EQ(QueryRows(Program.File("Client.mdb"),
                        "select count(distinct RequestId) from T_IssueCardRecord where RequestId "
                        "like 'KR:%' and CardNo <> '0'"),
              (TRows{{"5"}}));
    EXPECT_EQ(Program.Stop(), 0);
}
