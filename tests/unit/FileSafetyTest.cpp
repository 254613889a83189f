// No file of the program is opened through a symbolic link, and nothing it writes is open to
// others: a link planted in the program directory must not turn its writes against another file.
#include "config/AdminPassword.h"
#include "config/LogFileUnit.h"
#include "config/SysOptionUnit.h"
#include "platform/IniFile.h"
#include "platform/InstanceLock.h"
#include "service/InstanceMessages.h"
#include "store/DoorlockRecordManagerUnit.h"
#include "store/local/ClientDatabase.h"

#include "TestSupport.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Plants symbolic links, odd permissions and foreign text in a temporary directory and checks how
// the log, the INI file, the client database and the instance lock deal with them. Plant gives the
// link's target known bytes, so a write that followed the link would show in Target, and a link
// that was replaced would no longer be one. Other tests compare permission bits through Mode or
// read a saved password back through a second object. The last test forks a child that gives up
// root and reports through a pipe.
class FileSafetyTest : public testing::Test {
protected:
    TTempDir Dir;
    TSysOption Options;
    const std::string Target = Dir.File("target");

    // Plants Name as a link to Target, which holds Bytes.
    std::string Plant(const std::string& Name, const std::string& Bytes) {
        // The target is written first, under its own name. create_symlink throws if Name already
        // exists, so a name can be planted once per test.
        WriteBytes(Target, Bytes);
        fs::create_symlink(Target, Dir.File(Name));
        return Dir.File(Name);
    }
    // lstat looks at the entry itself, not at what a link points to. The mask keeps the permission
    // bits with setuid, setgid and sticky and drops the file type: 0100640 becomes 0640.
    static unsigned Mode(const std::string& Path) {
        struct stat Info {};
        ::lstat(Path.c_str(), &Info);
        return Info.st_mode & 07777;
    }
};

} // namespace

TEST_F(FileSafetyTest, TheLogIsNeverWrittenThroughALink) {
    TLogFile Log(Plant("20240301.LOG", "victim\n"), Options);
    Log.Write("<Request>from the network</Request>");
    EXPECT_EQ(ReadBytes(Target), "victim\n");
    // Still a link, so the log did not get its file by replacing it either.
    EXPECT_TRUE(fs::is_symlink(Log.FileName()));
}

TEST_F(FileSafetyTest, OptionIniIsNeitherReadNorReplacedThroughALink) {
    TIniFile Ini(Plant("Option.ini", "[SysOption]\r\nPassword=planted\r\n"));
    // The default comes back instead of "planted": the linked file counts as having no values.
    EXPECT_EQ(Ini.ReadString("SysOption", "Password", ""), "");
    EXPECT_FALSE(Ini.WriteString("SysOption", "AllowedHosts", "10.0.0.5"));
    EXPECT_EQ(ReadBytes(Target), "[SysOption]\r\nPassword=planted\r\n");
    EXPECT_TRUE(fs::is_symlink(Ini.FileName()));
}

TEST_F(FileSafetyTest, ClientMdbIsNeitherCreatedNorOpenedThroughALink) {
    const std::string Real = Dir.File("real.mdb");
    // Made through its real path first, so the refusals below come from the link and not from a
    // bad database.
    ASSERT_EQ(CreateClientDatabase(Real), "");
    const std::string Link = Dir.File("Client.mdb");
    fs::create_symlink(Real, Link);
    EXPECT_NE(CreateClientDatabase(Link).find("symbolic link"), std::string::npos);

    TLogFile Log(Dir.File("test.LOG"), Options);
    TDoorlockRecordManager Store(Log, Link);
    EXPECT_THROW(Store.Open(), std::runtime_error);
    // Open throws, but this update returns normally and its failure shows only in the log.
    Store.UpdateRoomCheckInTime("000101", DateTime::Encode(2024, 3, 1));
    EXPECT_EQ(QueryRows(Real, "select count(*) from T_Room"), (TRows{{"0"}}));
    const auto Lines = LogEntries(Log.FileName());
    // Two failed attempts, Open and the update, leave a single entry.
    ASSERT_EQ(Lines.size(), 1u);
    EXPECT_NE(Lines[0].find(Link + " is a symbolic link"), std::string::npos) << Lines[0];

    // A dangling link does not become a new database where it points.
    const std::string Dangling = Dir.File("Other.mdb");
    fs::create_symlink(Dir.File("nowhere.mdb"), Dangling);
    EXPECT_NE(CreateClientDatabase(Dangling), "");
    EXPECT_FALSE(fs::exists(Dir.File("nowhere.mdb")));
}

TEST_F(FileSafetyTest, RewritingOptionIniKeepsOnlyReadAndWriteOfOwnerAndGroup) {
    // Each pair is the mode before and after, and the result is Before & 0660. For 04755 the
    // setuid bit, the execute bits and the access of others go, which leaves 0640; 0600 stays as
    // it is, so nothing is added.
    const std::pair<unsigned, unsigned> Cases[] = {
        {04755, 0640}, {06777, 0660}, {01666, 0660}, {0600, 0600}, {0644, 0640}};
    for (const auto& [Before, After] : Cases) {
        const std::string Path = Dir.File("Option.ini");
        WriteBytes(Path, "[SysOption]\r\n");
        // chmod is not subject to the umask, so the file has exactly the mode of the case,
        // whatever the round before left.
        ASSERT_EQ(::chmod(Path.c_str(), Before), 0);
        EXPECT_TRUE(TIniFile(Path).WriteString("SysOption", "WriteLog", "1"));
        EXPECT_EQ(Mode(Path), After) << std::oct << Before;
    }
    const std::string Fresh = Dir.File("New.ini");
    EXPECT_TRUE(TIniFile(Fresh).WriteString("SysOption", "WriteLog", "1"));
    EXPECT_EQ(Mode(Fresh), 0660u);
    TLogFile Log(Dir.File("20240301.LOG"), Options);
    Log.Write("x");
    // Only the bits of others are checked here; those of owner and group are left open.
    EXPECT_EQ(Mode(Log.FileName()) & 0007u, 0u);
}

TEST_F(FileSafetyTest, APlainPasswordIsStoredHashedAfterItsFirstMatch) {
    // Must be set before Load, and ReplacePlain saves to this same file.
    Options.FileName = Dir.File("Option.ini");
    WriteBytes(Options.FileName, "[SysOption]\r\nPassword=Plain Text\r\nWriteLog=1\r\n");
    Options.Load();
    ASSERT_TRUE(AdminPassword::Matches(Options.Password, "Plain Text"));
    EXPECT_TRUE(AdminPassword::ReplacePlain(Options, "Plain Text"));
    EXPECT_TRUE(AdminPassword::IsHashed(Options.Password));
    EXPECT_TRUE(AdminPassword::Matches(Options.Password, "Plain Text"));
    // A second object reads the file afresh, which proves that the hash was saved and not only
    // changed in memory.
    TSysOption Reloaded(Options.FileName);
    Reloaded.Load();
    EXPECT_EQ(Reloaded.Password, Options.Password);
    EXPECT_NE(ReadBytes(Options.FileName).find("WriteLog=1"), std::string::npos);
}

TEST_F(FileSafetyTest, TheLockFileSaysOnlyTheNumberItStartsWith) {
    std::string Why;
    // Held has to stay in scope to the end of the test: it keeps the lock that the second Take
    // must run into.
    auto Held = TInstanceLock::Take(Dir.Prefix(), Why);
    ASSERT_TRUE(Held) << Why;
    // Someone of the group plants terminal escapes in the holder's place.
    const int Fd = ::open(Dir.File("velahostra.lock").c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(Fd, 0);
    // A number followed by sequences that set a terminal's window title and clear its screen. Of
    // all this only the leading 4242 may reach the message.
    const std::string Planted = "4242\x1b]0;owned\x07\x1b[2J";
    ASSERT_EQ(::write(Fd, Planted.data(), Planted.size()), static_cast<ssize_t>(Planted.size()));
    ::close(Fd);
    EXPECT_FALSE(TInstanceLock::Take(Dir.Prefix(), Why));
    EXPECT_NE(Why.find("(process 4242)"), std::string::npos) << Why;
    EXPECT_EQ(Why.find('\x1b'), std::string::npos) << Why;
}

// A user the state directory's group does not let in is told the command that lets them in, not
// only "Permission denied" (tried as uid 65534, nobody, in a child process).
TEST_F(FileSafetyTest, AUserOutsideTheGroupIsToldHowToJoinIt) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    // With owner and group root and mode 0770, uid 65534 falls under others and gets no access.
    ASSERT_EQ(::chown(Dir.Path().c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(Dir.Path().c_str(), 0770), 0);
    int Pipe[2];
    ASSERT_EQ(::pipe(Pipe), 0);
    // Giving up root cannot be undone, so it happens in a child, which leaves by _exit and so
    // skips the test program's exit handlers.
    const pid_t Child = ::fork();
    if (Child == 0) {
        std::string Said = "could not become nobody";
        // The groups go first and the user id last, because without root the process could no
        // longer change its groups. If a step fails, Said keeps its first text and the parent's
        // checks show it.
        if (::setgroups(0, nullptr) == 0 && ::setresgid(65534, 65534, 65534) == 0 &&
            ::setresuid(65534, 65534, 65534) == 0) {
            std::string Why;
            Said = TInstanceLock::Take(Dir.Prefix(), Why) ? "the lock was taken"
                                                          : InstanceOpenMessage(Dir.Prefix(), Why);
        }
        (void)!::write(Pipe[1], Said.data(), Said.size());
        ::_exit(0);
    }
    ::close(Pipe[1]);
    std::string Said;
    char Buffer[512];
    // read returns 0 only once every write end is closed, which is why the parent closed its own
    // copy first.
    for (ssize_t N; (N = ::read(Pipe[0], Buffer, sizeof Buffer)) > 0;)
        Said.append(Buffer, static_cast<size_t>(N));
    ::close(Pipe[0]);
    ::waitpid(Child, nullptr, 0);
    EXPECT_NE(Said.find("用户 nobody 不能写状态目录 " + Dir.Prefix() +
                        "：只有 root 组的成员可以使用本程序。请系统管理员执行 sudo adduser "
                        "nobody root，然后重新登录。"),
              std::string::npos)
        << Said;
    // The system's own reason stays in the message beside the advice.
    EXPECT_NE(Said.find("Permission denied"), std::string::npos) << Said;
}
