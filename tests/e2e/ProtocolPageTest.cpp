// docs/PROTOCOL.md's examples, sent to the real program: the page cannot drift from the wire.
#include "DocPage.h"
#include "ProgramSupport.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <thread>

namespace {

// One request of the page, the answer it shows, and the encoder's state for it (from an
// "<!-- encoder: K=V ... -->" line before it; the simulator's defaults otherwise). A
// "<!-- pause: N -->" line sends it N seconds late; "<!-- killed: mid-write -->" kills the program
// once its write has begun and starts it again (the answer then reads "(killed before answering)").
struct TExample {
    std::string Request, Answer, Encoder;
    int Line = 0;
    int Pause = 0;
    bool Killed = false;
};

struct TPage {
    std::string Options;
    std::vector<TExample> Examples;
};

TPage ReadPage(const std::string& Path) {
    TPage Page;
    TExample Pending;
    for (const auto& Item : ReadDocPage(Path)) {
        if (Item.Kind == TDocItem::TKind::Directive) {
            if (Item.Name == "program")
                Page.Options = PairLines(Item.Text, "\r\n");
            else if (Item.Name == "encoder")
                Pending.Encoder = PairLines(Item.Text, "\n");
            else if (Item.Name == "pause")
                Pending.Pause = std::stoi(Item.Text);
            else if (Item.Name == "killed")
                Pending.Killed = true;
        } else if (Item.Name == "request") {
            Pending.Request = Item.Text;
            Pending.Line = Item.Line;
        } else if (Item.Name == "answer") {
            Pending.Answer = Item.Text;
            Page.Examples.push_back(Pending);
            Pending = {};
        }
    }
    return Page;
}

} // namespace

TEST(ProtocolPage, EveryExampleIsWhatTheProgramAnswers) {
    const TPage Page = ReadPage(VELAHOSTRA_SOURCE_DIR "/docs/PROTOCOL.md");
    ASSERT_GE(Page.Examples.size(), 10u) << "the page's examples were not found";
    ASSERT_FALSE(Page.Options.empty());
    TProgramDir Program;
    Program.WriteOptions(Page.Options);
    ASSERT_EQ(Program.Setup(""), 0);
    Program.Start();
    ASSERT_TRUE(Program.WaitListening());
    for (const auto& Example : Page.Examples) {
        std::this_thread::sleep_for(std::chrono::seconds(Example.Pause));
        Program.Encoder(Example.Encoder);
        const std::string Where = "docs/PROTOCOL.md:" + std::to_string(Example.Line);
        TTestClient Client(Program.Port);
        Client.Send(Example.Request + std::string(1, '\0'));
        if (Example.Killed) {
            // Once the write has begun (its id kept as running), as a power cut would.
            TRows Running;
            for (int I = 0; I < 500 && Running != TRows{{"1"}}; ++I) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                Running = QueryRows(Program.File("Client.mdb"),
                                    "select count(*) from T_IssueCardRecord where Outcome = "
                                    "'running'");
            }
            ASSERT_EQ(Running, (TRows{{"1"}})) << Where;
            Program.Stop(SIGKILL);
            EXPECT_EQ(Example.Answer, "(killed before answering)") << Where;
            EXPECT_EQ(Client.Receive(20000), std::nullopt) << Where;
            Program.Encoder("");
            Program.Start();
            ASSERT_TRUE(Program.WaitListening()) << Where;
            continue;
        }
        const auto Answer = Client.Receive(20000);
        if (Example.Answer == "(closed without a byte)") {
            EXPECT_EQ(Answer, std::nullopt) << Where;
            continue;
        }
        ASSERT_TRUE(Answer) << Where << " got no answer";
        EXPECT_TRUE(MatchesPage(Example.Answer, *Answer, '<'))
            << Where << "\n  page: " << Example.Answer << "\n  wire: " << *Answer;
    }
    // The id sent twice wrote one card, the late one was written once, the killed one never
    // reached the journal: five cards in all were written.
    const auto Journal = Program.Journal();
    EXPECT_EQ(std::count_if(Journal.begin(), Journal.end(),
                            [](const std::string& Line) {
                                return Line.rfind("LV3_IssueGuestCard", 0) == 0 &&
                                       Line.find("-> 0") != std::string::npos;
                            }),
              5);
    EXPECT_EQ(Program.Stop(), 0);
}

TEST(ProtocolPage, TheWildcardMatchesTextButNeverMarkup) {
    const struct {
        const char *Expected, *Actual;
        bool Match;
    } Cases[] = {
        {"<a>…</a>", "<a>12</a>", true},
        {"<a>…</a>", "<a></a>", true},
        {"<a>…</a>", "<a><b/></a>", false},
        {"<a>1</a>", "<a>1</a>x", false},
        {"<a>…</a><b>2</b>", "<a>1</a><b>3</b>", false},
    };
    for (const auto& Case : Cases)
        EXPECT_EQ(MatchesPage(Case.Expected, Case.Actual, '<'), Case.Match) << Case.Expected;
}
