// docs/PROTOCOL.md's examples, sent to the real program: the page cannot drift from the wire.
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

// "K=V K=V" as ini lines.
std::string Lines(const std::string& Pairs, const std::string& Break) {
    std::istringstream In(Pairs);
    std::string Pair, Out;
    while (In >> Pair)
        Out += Pair + Break;
    return Out;
}

struct TPage {
    std::string Options;
    std::vector<TExample> Examples;
};

TPage ReadPage(const std::string& Path) {
    std::ifstream In(Path);
    TPage Page;
    std::string Line, Encoder, Block, Kind;
    TExample Pending;
    int Number = 0, BlockLine = 0, Pause = 0;
    bool InBlock = false, Killed = false;
    const auto Comment = [&Line](const std::string& Name) -> std::optional<std::string> {
        const std::string Start = "<!-- " + Name + ":";
        if (Line.rfind(Start, 0) != 0 || Line.find("-->") == std::string::npos)
            return std::nullopt;
        return Line.substr(Start.size(), Line.find("-->") - Start.size());
    };
    while (std::getline(In, Line)) {
        ++Number;
        if (InBlock) {
            if (Line == "```") {
                InBlock = false;
                if (Kind == "request") {
                    Pending = {Block, "", Encoder, BlockLine, Pause, Killed};
                    Encoder.clear();
                    Pause = 0;
                    Killed = false;
                } else if (Kind == "answer") {
                    Pending.Answer = Block;
                    Page.Examples.push_back(Pending);
                }
                continue;
            }
            Block += (Block.empty() ? "" : "\n") + Line;
            continue;
        }
        if (const auto Options = Comment("program"))
            Page.Options = Lines(*Options, "\r\n");
        else if (const auto Settings = Comment("encoder"))
            Encoder = Lines(*Settings, "\n");
        else if (const auto Seconds = Comment("pause"))
            Pause = std::stoi(*Seconds);
        else if (Comment("killed"))
            Killed = true;
        else if (Line.rfind("```", 0) == 0) {
            InBlock = true;
            Kind = Line.substr(3);
            Block.clear();
            BlockLine = Number;
        }
    }
    return Page;
}

// Expected with "…" standing for any text without markup.
bool Matches(const std::string& Expected, const std::string& Actual) {
    const std::string Any = "…";
    size_t From = 0, At = 0;
    bool First = true;
    for (;;) {
        const size_t Next = Expected.find(Any, From);
        const std::string Piece = Expected.substr(From, Next - From);
        const size_t Found =
            First ? (Actual.compare(0, Piece.size(), Piece) == 0 ? 0 : std::string::npos)
                  : Actual.find(Piece, At);
        if (Found == std::string::npos ||
            Actual.substr(At, Found - At).find('<') != std::string::npos)
            return false;
        At = Found + Piece.size();
        if (Next == std::string::npos)
            return At == Actual.size();
        From = Next + Any.size();
        First = false;
    }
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
        EXPECT_TRUE(Matches(Example.Answer, *Answer))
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
        EXPECT_EQ(Matches(Case.Expected, Case.Actual), Case.Match) << Case.Expected;
}
