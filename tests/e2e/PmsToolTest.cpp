// velahostra-pms against peers that are no interface: one that floods, one that trickles, one
// whose answer holds terminal escapes. The tool must end on time, bounded, and print them inert.
#include "ProgramSupport.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// A listener on 127.0.0.1 that reads one request up to its NUL, then behaves as told.
class TFakePeer {
public:
    // The socket is already listening when the constructor returns, so a tool started right
    // afterwards can connect even if the worker has not reached accept yet.
    explicit TFakePeer(std::function<void(int)> ABehave) : Behave(std::move(ABehave)) {
        Listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in Address{};
        Address.sin_family = AF_INET;
        Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(Listener, reinterpret_cast<sockaddr*>(&Address), sizeof Address);
        ::listen(Listener, 4);
        // The braces left sin_port at zero, so bind let the kernel choose a free port; getsockname
        // reads that choice back for Port.
        socklen_t Length = sizeof Address;
        ::getsockname(Listener, reinterpret_cast<sockaddr*>(&Address), &Length);
        Port = ntohs(Address.sin_port);
        Worker = std::thread([this] {
            const int Fd = ::accept(Listener, nullptr, nullptr);
            // This is the way out when no client ever came: the destructor's shutdown makes accept
            // fail, and Behave is not called.
            if (Fd < 0)
                return;
            // C starts at 1 so that the loop is entered; it ends on the NUL, or when the client
            // closes or recv fails, and Behave runs in each case.
            for (char C = 1; C != '\0' && ::recv(Fd, &C, 1, 0) == 1;) {
            }
            Behave(Fd);
            ::close(Fd);
        });
    }
    ~TFakePeer() {
        ::shutdown(Listener, SHUT_RDWR);
        ::close(Listener);
        // The join also waits for Behave, which shutting down the listener does not interrupt, so
        // each behaviour has to return by itself.
        Worker.join();
    }
    int Port = 0;

private:
    // Gets the accepted socket on the worker thread and must leave it open, as the worker closes
    // it afterwards.
    std::function<void(int)> Behave;
    int Listener = -1;
    std::thread Worker;
};

struct TRun : TCommandRun {
    double Seconds = 0;
};

// Standard error is merged into Output so that the tests can look for the tool's error messages
// there. Arguments become part of a shell command, so a word holding a space or '|' needs its own
// quotes.
TRun RunTool(int Port, const std::string& Arguments) {
    const auto Start = std::chrono::steady_clock::now();
    TRun Run;
    // Only the TCommandRun part is assigned; Seconds is filled in once the command has ended.
    static_cast<TCommandRun&>(Run) =
        RunCommand(std::string("'") + VELAHOSTRA_BIN_DIR + "/velahostra-pms' --port " +
                   std::to_string(Port) + " " + Arguments + " 2>&1");
    Run.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
    return Run;
}

} // namespace

TEST(PmsTool, APeerThatFloodsOrTricklesIsAnErrorOnTime) {
    // Declared outside the block because the trickling thread reads it until that peer's
    // destructor has joined it.
    std::atomic<bool> Done{false};
    {
        // 64 MiB without a NUL: refused after 16 KiB, never all read.
        TFakePeer Flood([](int Fd) {
            const std::string Chunk(65536, 'x');
            // 1024 chunks of 65536 bytes make the 64 MiB. Once the tool hangs up, send fails, with
            // MSG_NOSIGNAL keeping SIGPIPE from killing the test, and the return lets the peer be
            // joined.
            for (int I = 0; I < 1024; ++I)
                if (::send(Fd, Chunk.data(), Chunk.size(), MSG_NOSIGNAL) <= 0)
                    return;
        });
        const TRun Run = RunTool(Flood.Port, "read");
        EXPECT_EQ(Run.Exit, 2) << Run.Output;
        EXPECT_NE(Run.Output.find("longer than 16384 bytes"), std::string::npos) << Run.Output;
    }
    {
        // One byte a second for a minute: the command's own deadline ends it.
        TFakePeer Trickle([&](int Fd) {
            for (int I = 0; I < 60 && !Done; ++I) {
                if (::send(Fd, "<", 1, MSG_NOSIGNAL) <= 0)
                    return;
                std::this_thread::sleep_for(std::chrono::seconds(1));
            }
        });
        // A byte comes every second, so a two-second limit that began anew with each read would
        // not run out here; the limit has to cover the whole answer.
        const TRun Run = RunTool(Trickle.Port, "--timeout 2 read");
        // Stops the trickle at its next check, so the join waits about one sleep at most.
        Done = true;
        EXPECT_EQ(Run.Exit, 2) << Run.Output;
        EXPECT_NE(Run.Output.find("no whole answer within 2 seconds"), std::string::npos)
            << Run.Output;
        EXPECT_LT(Run.Seconds, 10.0); // ended by its deadline, not by the peer giving up
    }
}

TEST(PmsTool, EscapesInAnAnswerArePrintedInert) {
    TFakePeer Hostile([](int Fd) {
        // The literal is split after \x9b because the following 2 would otherwise be read as
        // another hex digit of that escape. The closing NUL is added as a std::string, since
        // appending a literal would stop short of it.
        const std::string Answer = "<DoorResponse><RequestID></RequestID><ResultCode>200</"
                                   "ResultCode><ResultMessage>\x1b]0;owned\x07\xc2\x9b"
                                   "2J读卡成功</ResultMessage><CardNo>1</CardNo></DoorResponse>" +
                                   std::string(1, '\0');
        ::send(Fd, Answer.data(), Answer.size(), MSG_NOSIGNAL);
    });
    const TRun Run = RunTool(Hostile.Port, "read");
    EXPECT_EQ(Run.Exit, 0) << Run.Output;
    EXPECT_EQ(Run.Output.find('\x1b'), std::string::npos);
    EXPECT_EQ(Run.Output.find("\xc2\x9b"), std::string::npos);
    // ESC and BEL come out as visible text, the two bytes c2 9b as the single code point \x9b, and
    // the Chinese text unchanged.
    EXPECT_NE(Run.Output.find("\\x1b]0;owned\\x07\\x9b2J读卡成功"), std::string::npos)
        << Run.Output;
}

TEST(PmsTool, LinkCommandsRefuseWhatNoKeyRecordCanCarry) {
    // Nothing listens on port 1: a command that got past its words could not connect (3).
    for (const char* Words :
         {"link", "link frob", "link key 1205 240301", "link key 1205 24-03-01 990303",
          "link key '12|05' 240301 990303", "link key 1205 240301 990303 --guest 'a|b'",
          "link key 1205 240301 990303 --sent 2403011016", "link delete 1205 --keys 2",
          "link delete 1205 --duplicate"}) {
        const TRun Run = RunTool(1, Words);
        EXPECT_EQ(Run.Exit, 4) << Words << ": " << Run.Output;
    }
    // The counterpart to the refusals: well-formed words get as far as connecting and end with 3.
    // A dashed date passes with a four-digit year, while 24-03-01 above is refused.
    EXPECT_EQ(RunTool(1, "link key 1205 2024-03-01 990303 --keys 2").Exit, 3);
    // The key link has no default port.
    const std::string Bare =
        std::string("'") + VELAHOSTRA_BIN_DIR + "/velahostra-pms' link start >/dev/null 2>&1";
    // std::system returns a wait status, from which the exit code has to be extracted.
    EXPECT_EQ(WEXITSTATUS(std::system(Bare.c_str())), 4);
}

TEST(PmsTool, TheBenchmarkSaysItsUsageAndLeavesNothingBehind) {
    const auto Leftovers = [] {
        size_t Count = 0;
        for (const auto& Entry : std::filesystem::directory_iterator("/tmp"))
            Count += Entry.path().filename().string().rfind("velahostra-bench", 0) == 0;
        return Count;
    };
    // Counted first so that directories left by earlier runs do not matter; the last check covers
    // both the help run and the failing one.
    const size_t Before = Leftovers();
    const std::string Bench = std::string("'") + VELAHOSTRA_BIN_DIR + "/velahostra-bench'";
    const auto Help = RunCommand(Bench + " --help");
    EXPECT_EQ(Help.Exit, 0);
    EXPECT_EQ(Help.Output.rfind("usage: velahostra-bench BIN_DIR", 0), 0u) << Help.Output;
    EXPECT_EQ(RunCommand(Bench + " /nonexistent 2>&1").Exit, 2);
    EXPECT_EQ(Leftovers(), Before);
}
