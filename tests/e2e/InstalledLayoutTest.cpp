// The service as an installed build runs it: state and system file fixed at build time (here a
// scratch folder of the build tree), started by root, working as the state directory's owner.
#include "ProgramSupport.h"

#include <algorithm>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr uid_t Nobody = 65534;

std::string Ask(int Port, const std::string& From, const std::string& Request) {
    TTestClient Client(Port, From);
    Client.Send(Request + std::string(1, '\0'));
    return Client.Receive().value_or("(closed)");
}

// The scratch layout, made afresh: a state directory the service user owns, and root's folder
// for the system file.
struct TScratchInstall {
    TScratchInstall() {
        fs::remove_all(Root);
        fs::create_directories(State);
        fs::create_directories(Etc);
        ::chmod(Root.c_str(), 0755);
        ::chmod(Etc.c_str(), 0755);
    }
    ~TScratchInstall() {
        std::error_code Ignored;
        fs::remove_all(Root, Ignored);
    }
    void SystemFile(const std::string& Text) {
        WriteBytes(Etc / "velahostra.ini", Text);
        ::chmod((Etc / "velahostra.ini").c_str(), 0644);
    }
    // Hands the state directory and all in it to the service user.
    void GiveState() {
        for (const auto& Entry : fs::recursive_directory_iterator(State))
            ::lchown(Entry.path().c_str(), Nobody, Nobody);
        ::chown(State.c_str(), Nobody, Nobody);
        ::chmod(State.c_str(), 0700);
    }
    // The program directory runs the service built with this layout.
    void RunsTheScratchService(TProgramDir& Program) const {
        Program.Executable = "velahostra-service-scratch";
        fs::copy_file(fs::path(VELAHOSTRA_BIN_DIR) / Program.Executable,
                      State / Program.Executable);
    }
    const fs::path Root = VELAHOSTRA_SCRATCH_INSTALL;
    const fs::path State = Root / "state";
    const fs::path Etc = Root / "etc";
};

void AnUnreadableOrMissingSystemFileServesThisComputerAlone() {
    TScratchInstall Install;
    TProgramDir Program(Install.State.string(), true);
    Install.RunsTheScratchService(Program);
    Program.WriteOptions("SaveDoorlockRecord=1\r\n", "");
    Install.SystemFile("[SysOption]\r\nAllowedHosts=127.0.0.5\r\n");
    ASSERT_EQ(Program.Setup("admin\n"), 0);
    Install.GiveState();
    const std::string Status = "<DoorRequest type=\"Status\"/>";

    // Readable: the PMS on the list is served.
    Program.Start();
    ASSERT_TRUE(Program.WaitListening());
    EXPECT_EQ(Ask(Program.Port, "127.0.0.5", Status).find("<StatusResponse>"), 0u);
    EXPECT_EQ(Program.Stop(), 0);

    struct TCase {
        const char* Name;
        std::function<void()> Break;
        std::string Why;
    };
    const std::vector<TCase> Cases{
        {"the folder unreadable by the service user", [&] { ::chmod(Install.Etc.c_str(), 0700); },
         "Permission denied"},
        {"the file deleted", [&] { fs::remove(Install.Etc / "velahostra.ini"); },
         "No such file or directory"},
        {"the file a FIFO",
         [&] {
             fs::remove(Install.Etc / "velahostra.ini");
             ::mkfifo((Install.Etc / "velahostra.ini").c_str(), 0644);
         },
         "not a plain file"},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        Case.Break();
        for (const auto& Entry : fs::directory_iterator(Install.State))
            if (Entry.path().extension() == ".LOG")
                ForgetLog(Entry.path().string());
        Program.Start();
        ASSERT_TRUE(Program.WaitListening());
        TTestClient Other(Program.Port, "127.0.0.5");
        Other.Send(Status + std::string(1, '\0'));
        EXPECT_FALSE(Other.Receive(5000)) << "a host not on the list was answered";
        EXPECT_EQ(Ask(Program.Port, "127.0.0.1", Status).find("<StatusResponse>"), 0u);
        EXPECT_EQ(Program.Stop(), 0);
        const auto Log = Program.Log();
        const auto Said = std::count_if(Log.begin(), Log.end(), [&](const std::string& Line) {
            return Line.find("未读取 " + (Install.Etc / "velahostra.ini").string()) == 0 &&
                   Line.find(Case.Why) != std::string::npos;
        });
        EXPECT_EQ(Said, 1) << ::testing::PrintToString(Log);
        // Put back for the next case.
        ::chmod(Install.Etc.c_str(), 0755);
        fs::remove(Install.Etc / "velahostra.ini");
        Install.SystemFile("[SysOption]\r\nAllowedHosts=127.0.0.5\r\n");
    }
}

void ALedgerDeskWhoseSystemFileIsGoneHasAFailingStoreNotClientMdb() {
    TScratchInstall Install;
    TProgramDir Program(Install.State.string(), true);
    Install.RunsTheScratchService(Program);
    Program.WriteOptions("SaveDoorlockRecord=1\r\nUseNativeDoorlockDb=1\r\nSharedLedger=1\r\n", "");
    ASSERT_EQ(Program.Setup("admin\n"), 0); // a Client.mdb with rooms it must not fall back to
    Install.GiveState();
    Program.Start();
    ASSERT_TRUE(Program.WaitListening());
    const std::string Status = Ask(Program.Port, "127.0.0.1", "<DoorRequest type=\"Status\"/>");
    EXPECT_NE(Status.find("<Store>failing</Store>"), std::string::npos) << Status;
    EXPECT_NE(Status.find("<StoreError>setting</StoreError>"), std::string::npos) << Status;
    EXPECT_NE(Status.find("<StoreKind>shared ledger</StoreKind>"), std::string::npos) << Status;
    std::string Copy = IssueRequest("05", true);
    Copy.replace(Copy.find("type=\"IssueCard\""), 16, "type=\"IssueCard\" detail=\"1\"");
    Copy = Ask(Program.Port, "127.0.0.1", Copy.substr(0, Copy.size() - 1));
    EXPECT_NE(Copy.find("<Reason>store</Reason>"), std::string::npos) << Copy;
    EXPECT_EQ(Program.Stop(), 0);
    const auto Journal = Program.Journal();
    EXPECT_TRUE(std::none_of(Journal.begin(), Journal.end(), [](const std::string& Line) {
        return Line.find("LV3_IssueGuestCard") == 0;
    }));
}

} // namespace

// The layout is one folder for the whole build: its cases run one after another in this test.
TEST(InstalledLayout, FailsClosedWhenItsSystemFileCannotBeRead) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "the installed layout's root-owned system file needs root";
    {
        SCOPED_TRACE("who may connect");
        AnUnreadableOrMissingSystemFileServesThisComputerAlone();
    }
    {
        SCOPED_TRACE("a ledger desk");
        ALedgerDeskWhoseSystemFileIsGoneHasAFailingStoreNotClientMdb();
    }
}
