// An installed desk's state directory shared for real: a desk user and the service user, two
// unprivileged users of one group, take turns on the same files, each one's cards recorded.
#include "ProgramSupport.h"

#include <chrono>
#include <csignal>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// A group and two system users in it, made for the test and removed after it.
class TTestUsers {
public:
    TTestUsers() : Suffix(std::to_string(::getpid() % 100000)) {
        Run("groupadd --system vhg" + Suffix);
        for (const char* Who : {"vhd", "vhs"})
            Run(std::string("useradd --system --no-create-home --home-dir /nonexistent ") +
                "--shell /usr/sbin/nologin --gid vhg" + Suffix + " " + Who + Suffix);
        GroupId = ::getgrnam(("vhg" + Suffix).c_str())->gr_gid;
        DeskUser = ::getpwnam(("vhd" + Suffix).c_str())->pw_uid;
        ServiceUser = ::getpwnam(("vhs" + Suffix).c_str())->pw_uid;
    }
    ~TTestUsers() {
        for (const char* Who : {"vhd", "vhs"})
            std::system((std::string("userdel ") + Who + Suffix + " 2>/dev/null").c_str());
        std::system(("groupdel vhg" + Suffix + " 2>/dev/null").c_str());
    }
    TTestUsers(const TTestUsers&) = delete;
    TTestUsers& operator=(const TTestUsers&) = delete;

    gid_t GroupId = 0;
    uid_t DeskUser = 0, ServiceUser = 0;

private:
    static void Run(const std::string& Command) {
        if (std::system((Command + " >/dev/null").c_str()) != 0)
            throw std::runtime_error("cannot run: " + Command);
    }
    std::string Suffix;
};

std::string Ask(int Port, const std::string& Request) {
    TTestClient Client(Port);
    Client.Send(Request);
    return Client.Receive(30000).value_or("(no response)");
}

// The state directory as the package makes it: the service user's, shared with the group, new
// files the group's.
bool AsThePackageMakesIt(const TProgramDir& Desk, const TTestUsers& Users) {
    return ::chown(Desk.Home.c_str(), Users.ServiceUser, Users.GroupId) == 0 &&
           ::chmod(Desk.Home.c_str(), 02770) == 0;
}

} // namespace

TEST(SharedState, ADeskUserAndTheServiceUserTakeTurnsOnOneStateDirectory) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "making users needs root";
    TTestUsers Users;
    TProgramDir Desk;
    // As the package makes it: the service user's, shared with the group, new files the group's.
    ASSERT_TRUE(AsThePackageMakesIt(Desk, Users));
    ASSERT_EQ(::chown(Desk.WorkingDir.Path().c_str(), 0, Users.GroupId), 0);
    ASSERT_EQ(::chmod(Desk.WorkingDir.Path().c_str(), 0770), 0);
    Desk.WriteOptions("SaveDoorlockRecord=1\r\nUseNativeDoorlockDb=1\r\n");
    ASSERT_EQ(Desk.Setup(""), 0); // as root: acts as the directory's owner

    // The window program as a desk user, the service as its user, twice each, alternating.
    int Room = 0;
    for (const bool AtDesk : {true, false, true, false}) {
        Desk.Executable = AtDesk ? "velahostra-interface" : "velahostra-service";
        Desk.User = AtDesk ? Users.DeskUser : Users.ServiceUser;
        Desk.Group = Users.GroupId;
        Desk.Start();
        ASSERT_TRUE(Desk.WaitListening()) << Desk.Executable;
        const std::string Answer =
            Ask(Desk.Port, IssueRequest("0" + std::to_string(++Room), false));
        EXPECT_NE(Answer.find("<ResultCode>200</ResultCode>"), std::string::npos) << Answer;
        const std::string Status = Ask(Desk.Port, std::string("<r type=\"Status\"/>") + '\0');
        EXPECT_NE(Status.find("<Store>ok</Store>"), std::string::npos) << Status;
        EXPECT_EQ(Desk.Stop(), 0) << Desk.Executable;
    }
    EXPECT_EQ(QueryRows(Desk.File("Client.mdb"),
                        "select RoomNo from T_IssueCardRecord where CardNo <> '0' order by Id"),
              (TRows{{"000101"}, {"000102"}, {"000103"}, {"000104"}}));
    EXPECT_EQ(QueryRows(Desk.File("Client.mdb"), "select count(*) from T_Room"), (TRows{{"4"}}));
    // Whoever made a state file, the group may read and write it.
    for (const auto& Entry : std::filesystem::directory_iterator(Desk.Home)) {
        struct stat File {};
        ASSERT_EQ(::lstat(Entry.path().c_str(), &File), 0);
        if (!S_ISREG(File.st_mode) || File.st_uid == 0)
            continue; // the test's own copies and Option.ini
        EXPECT_EQ(File.st_gid, Users.GroupId) << Entry.path();
        EXPECT_EQ(File.st_mode & 0777, 0660u) << Entry.path();
    }
}

TEST(SharedState, StartedByRootTheServiceWorksAsTheStateDirectorysOwner) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root";
    TTestUsers Users;
    TProgramDir Desk;
    ASSERT_TRUE(AsThePackageMakesIt(Desk, Users));
    Desk.WriteOptions();
    Desk.Executable = "velahostra-service";
    Desk.Start(); // as root
    ASSERT_TRUE(Desk.WaitListening());
    const std::string Status = ReadBytes("/proc/" + std::to_string(Desk.ProcessId()) + "/status");
    const std::string Own = std::to_string(Users.ServiceUser);
    EXPECT_NE(Status.find("\nUid:\t" + Own + "\t" + Own + "\t" + Own + "\t" + Own + "\n"),
              std::string::npos)
        << Status;
    struct stat Log {};
    for (const auto& Entry : std::filesystem::directory_iterator(Desk.Home)) {
        if (Entry.path().extension() == ".LOG") {
            ASSERT_EQ(::stat(Entry.path().c_str(), &Log), 0);
        }
    }
    EXPECT_EQ(Log.st_uid, Users.ServiceUser);
    EXPECT_EQ(Desk.Stop(), 0);
}

TEST(SharedState, WhatADeskUserPlantsInTheStateDirectoryReachesNoOtherUser) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "making users needs root";
    TTestUsers Users;
    TProgramDir Desk;
    ASSERT_TRUE(AsThePackageMakesIt(Desk, Users));
    Desk.WriteOptions();
    // The service user's own file outside the directory, and a journal name leading to it.
    const std::string Victim = Desk.WorkingDir.File("bashrc");
    WriteBytes(Victim, "# mine\n");
    ASSERT_EQ(::chown(Victim.c_str(), Users.ServiceUser, Users.GroupId), 0);
    ASSERT_EQ(::chown(Desk.WorkingDir.Path().c_str(), Users.ServiceUser, Users.GroupId), 0);
    ASSERT_EQ(::symlink(Victim.c_str(), Desk.File("LevelLockSim.journal").c_str()), 0);
    Desk.Encoder("CardId=$(id>/tmp/x)\n");
    Desk.Executable = "velahostra-service";
    Desk.User = Users.ServiceUser;
    Desk.Group = Users.GroupId;
    Desk.Start();
    ASSERT_TRUE(Desk.WaitListening());
    std::string Answer = Ask(Desk.Port, "<DoorRequest type=\"ReadCard\"/>" + std::string(1, '\0'));
    EXPECT_NE(Answer.find("<ResultCode>200</ResultCode>"), std::string::npos) << Answer;
    EXPECT_EQ(Answer.find("$("), std::string::npos) << Answer;
    EXPECT_EQ(ReadBytes(Victim), "# mine\n");

    // A FIFO under the journal's name holds up nothing; a refused number is journalled escaped.
    ::unlink(Desk.File("LevelLockSim.journal").c_str());
    ASSERT_EQ(::mkfifo(Desk.File("LevelLockSim.journal").c_str(), 0660), 0);
    Answer = Ask(Desk.Port, "<DoorRequest type=\"ReadCard\"/>" + std::string(1, '\0'));
    EXPECT_NE(Answer.find("<ResultCode>200</ResultCode>"), std::string::npos) << Answer;
    ::unlink(Desk.File("LevelLockSim.journal").c_str());
    Desk.Encoder("CardId=\x1b]0;x\x07\n");
    Answer = Ask(Desk.Port, "<DoorRequest type=\"ReadCard\"/>" + std::string(1, '\0'));
    EXPECT_NE(Answer.find("<ResultCode>200</ResultCode>"), std::string::npos) << Answer;
    const auto Journal = Desk.Journal();
    EXPECT_NE(std::find(Journal.begin(), Journal.end(),
                        "LevelLockSim.ini: CardId \\x1b]0;x\\x07 refused (0 to 8 letters and "
                        "digits); the card reads as 0A1B2C3D"),
              Journal.end());
    EXPECT_EQ(Desk.Stop(), 0);
}

TEST(SharedState, RootRefusesAStateDirectoryOfItsOwnThatOthersMayWrite) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root";
    TProgramDir Desk;
    ASSERT_EQ(::chmod(Desk.Home.c_str(), 02770), 0); // root's, the group's to write
    Desk.WriteOptions();
    Desk.Executable = "velahostra-service";
    Desk.Start();
    EXPECT_EQ(Desk.Stop(0, 10000), 1);
    EXPECT_FALSE(std::filesystem::exists(Desk.File("LevelLockSim.journal")));
    ASSERT_EQ(::chmod(Desk.Home.c_str(), 0755), 0);
    Desk.Start();
    EXPECT_TRUE(Desk.WaitListening());
    EXPECT_EQ(Desk.Stop(), 0);
}

TEST(SharedState, StartingMakesItsOwnFilesTheGroupsAndNothingALinkLeadsTo) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "making users needs root";
    TTestUsers Users;
    TProgramDir Desk;
    ASSERT_TRUE(AsThePackageMakesIt(Desk, Users));
    Desk.WriteOptions("SaveDoorlockRecord=1\r\n");
    ASSERT_EQ(Desk.Setup(""), 0);
    // As an older version left it, and a desk user's links to the service user's private file.
    const std::string Database = Desk.File("Client.mdb");
    ASSERT_EQ(::chmod(Database.c_str(), 0640), 0);
    ASSERT_EQ(::chown(Desk.WorkingDir.Path().c_str(), Users.ServiceUser, Users.GroupId), 0);
    const std::string Private = Desk.WorkingDir.File("private");
    WriteBytes(Private, "secret\n");
    ASSERT_EQ(::chown(Private.c_str(), Users.ServiceUser, Users.GroupId), 0);
    ASSERT_EQ(::chmod(Private.c_str(), 0600), 0);
    ASSERT_EQ(::symlink(Private.c_str(), Desk.File("Client.mdb-wal").c_str()), 0);
    ASSERT_EQ(::link(Private.c_str(), Desk.File("LedgerOutbox.db").c_str()), 0);
    Desk.Executable = "velahostra-service";
    Desk.User = Users.ServiceUser;
    Desk.Group = Users.GroupId;
    Desk.Start();
    for (int I = 0; I < 250 && ::access(Database.c_str(), F_OK) == 0; ++I) {
        struct stat File {};
        if (::stat(Database.c_str(), &File) == 0 && (File.st_mode & 0777) == 0660)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Desk.Stop(SIGKILL, 5000);
    struct stat File {};
    ASSERT_EQ(::stat(Database.c_str(), &File), 0);
    EXPECT_EQ(File.st_mode & 0777, 0660u);
    ASSERT_EQ(::stat(Private.c_str(), &File), 0);
    EXPECT_EQ(File.st_mode & 0777, 0600u);
}
