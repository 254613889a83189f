/*
 * Checks how TSysOption and TOption read and write their settings in one ini file that they share.
 * Each test starts with a path where nothing exists yet, then either writes the file and loads it,
 * or saves and compares the raw bytes. Defaults fill in for a missing file, key or unreadable
 * number. Because both objects save into the same file, each must leave the other's keys, and
 * lines neither knows, as they were. The last test adds a system file whose owner and mode decide
 * whether it is believed, and it runs only as root.
 */
#include "config/OptionUnit.h"
#include "config/SysOptionUnit.h"

#include "TestSupport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class OptionTest : public testing::Test {
protected:
    TTempDir Dir;
    // Only a name: no file is made until a test writes or saves one. It is built from Dir, so it
    // must stay declared after it.
    std::string Path = Dir.File("Option.ini");

    // Loads into a new object each time, so the values seen are the file's or the defaults and not
    // left over from an earlier object. The returned object keeps its path and can be saved.
    TSysOption LoadSys() {
        TSysOption Sys(Path);
        Sys.Load();
        return Sys;
    }
};

} // namespace

TEST_F(OptionTest, DefaultsWithoutAFileAndNothingWritten) {
    const TSysOption Sys = LoadSys();
    EXPECT_EQ(Sys.DoorlockPortNo, 8886);
    EXPECT_EQ(Sys.HandPortNo, 8886);
    EXPECT_EQ(Sys.PolicePortNo, 8885);
    EXPECT_EQ(Sys.MemberPortNo, 8883);
    EXPECT_EQ(Sys.ScanPortNo, 8881);
    EXPECT_TRUE(Sys.WriteLog);
    EXPECT_EQ(Sys.DelayMinutes, 0);
    EXPECT_EQ(Sys.DelayMinutes2, 0);
    EXPECT_FALSE(Sys.UseNativeDoorlockDb);
    EXPECT_FALSE(Sys.SaveDoorlockRecord);
    EXPECT_FALSE(Sys.AutoReadDoorCard);
    EXPECT_EQ(Sys.PmsServer, "127.0.0.1");
    EXPECT_EQ(Sys.PmsServerPort, 9873);
    EXPECT_EQ(Sys.Password, "");

    TOption Lock(Path);
    Lock.Load();
    EXPECT_EQ(Lock.PortName, "COM1");
    // The expected code is a macro, so this follows whatever value the build was given.
    EXPECT_EQ(Lock.AuthCode, VELAHOSTRA_DEFAULT_AUTH_CODE);
    EXPECT_EQ(Lock.LockTypeName, "MF1");
    EXPECT_EQ(Lock.WorkSector, 1);
    EXPECT_EQ(Lock.LockTypeCode(), 5);
    // Loading must not create the file, even though every value had to come from the defaults.
    EXPECT_FALSE(std::filesystem::exists(Path));
}

TEST_F(OptionTest, ReadsPortsAndSwitchesByTheValueRules) {
    // Numbers may be hexadecimal with 0x or $: 0x22B6 is 8192 + 512 + 176 + 6 = 8886, and $22B5 is
    // one less. Text that is no number, such as abc, and an empty value both give the default,
    // while -1 is a number and is kept as it stands. For a switch, 2 is on just as 1 would be.
    WriteBytes(Path, "[SysOption]\r\nDoorlockPortNo=0x22B6\r\nPolicePortNo=$22B5\r\n"
                     "MemberPortNo=abc\r\nHandPortNo=\r\nScanPortNo=-1\r\nWriteLog=yes\r\n"
                     "Password=$argon2id$v=19$abc\r\n"
                     "[DoorlockOption]\r\nUseNativeDoorlockDb=2\r\nSaveDoorlockRecord=0\r\n"
                     "DelayMinutes=30\r\nDelayMinutes2=-15\r\nWorkSector=abc\r\n"
                     "LockTypeName=mf1\r\n");
    const TSysOption Sys = LoadSys();
    EXPECT_EQ(Sys.DoorlockPortNo, 8886);
    EXPECT_EQ(Sys.PolicePortNo, 8885);
    EXPECT_EQ(Sys.MemberPortNo, 8883);
    EXPECT_EQ(Sys.HandPortNo, 8886);
    EXPECT_EQ(Sys.ScanPortNo, -1);
    EXPECT_TRUE(Sys.WriteLog);
    // The value itself contains an equals sign, so a line is split at its first one only.
    EXPECT_EQ(Sys.Password, "$argon2id$v=19$abc");
    EXPECT_TRUE(Sys.UseNativeDoorlockDb);
    EXPECT_FALSE(Sys.SaveDoorlockRecord);
    EXPECT_EQ(Sys.DelayMinutes, 30);
    EXPECT_EQ(Sys.DelayMinutes2, -15);

    TOption Lock(Path);
    Lock.Load();
    EXPECT_EQ(Lock.WorkSector, 1);
    EXPECT_EQ(Lock.LockTypeName, "mf1");
    // The name is kept as written and not corrected to MF1, so its code is the unknown one.
    EXPECT_EQ(Lock.LockTypeCode(), TOption::UnknownLockTypeCode);
}

TEST_F(OptionTest, WriteLogZeroIsOff) {
    // Bare line feeds are read as well as the CR LF that Save writes.
    WriteBytes(Path, "[SysOption]\nWriteLog=0\n");
    EXPECT_FALSE(LoadSys().WriteLog);
}

TEST_F(OptionTest, SaveIntoAMissingFileWritesEveryKeyInOrder) {
    TSysOption Sys(Path);
    Sys.DoorlockPortNo = 9001;
    Sys.PolicePortNo = 9002;
    Sys.Password = "$argon2id$hash";
    Sys.Save();
    // The whole file is compared, so key order, CR LF endings and switches written as 0 or 1 are
    // all fixed. Unchanged defaults are written too, but none of TOption's keys, such as PortName
    // or AuthCode.
    EXPECT_EQ(ReadBytes(Path), "[SysOption]\r\n"
                               "Password=$argon2id$hash\r\n"
                               "DoorlockPortNo=9001\r\n"
                               "HandPortNo=8886\r\n"
                               "PolicePortNo=9002\r\n"
                               "MemberPortNo=8883\r\n"
                               "ScanPortNo=8881\r\n"
                               "WriteLog=1\r\n"
                               "[DoorlockOption]\r\n"
                               "DelayMinutes=0\r\n"
                               "DelayMinutes2=0\r\n"
                               "UseNativeDoorlockDb=0\r\n"
                               "SaveDoorlockRecord=0\r\n"
                               "AutoReadDoorCard=0\r\n"
                               "PmsServer=127.0.0.1\r\n"
                               "PmsServerPort=9873\r\n");
    const TSysOption Again = LoadSys();
    EXPECT_EQ(Again.DoorlockPortNo, 9001);
    EXPECT_EQ(Again.PolicePortNo, 9002);
}

TEST_F(OptionTest, SaveLeavesTheOtherObjectsKeysAndForeignLinesAlone) {
    // These bytes are not valid UTF-8. They survive only if Save copies lines it does not own byte
    // for byte, without converting them.
    const std::string Foreign = "; \xB9\xDC\xC0\xED comment\r\n[Vendor]\r\nName=\xC3\xC5\r\n";
    WriteBytes(Path, Foreign + "[DoorlockOption]\r\nAuthCode=12345678\r\nLockTypeName=S70\r\n");
    TSysOption Sys = LoadSys();
    Sys.Save();
    TOption Lock(Path);
    Lock.Load();
    EXPECT_EQ(Lock.AuthCode, "12345678");
    EXPECT_EQ(Lock.LockTypeCode(), 6);
    Lock.PortName = "USB";
    Lock.Save();

    const std::string After = ReadBytes(Path);
    EXPECT_EQ(After.substr(0, Foreign.size()), Foreign);
    // A section that already exists is extended: the two keys TOption owns keep their place, and
    // DelayMinutes follows directly after them.
    EXPECT_NE(After.find("[DoorlockOption]\r\nAuthCode=12345678\r\nLockTypeName=S70\r\n"
                         "DelayMinutes=0\r\n"),
              std::string::npos);
    // Lock saved second, so the keys it lacked, PortName and WorkSector, come after the last one
    // Sys had added.
    EXPECT_NE(After.find("PmsServerPort=9873\r\nPortName=USB\r\nWorkSector=1\r\n"),
              std::string::npos);
    EXPECT_TRUE(LoadSys().WriteLog);
}

TEST_F(OptionTest, SaveToAnUnwritableFileNamesIt) {
    // A folder blocks the write even for root, whom permission bits would not stop.
    std::filesystem::create_directory(Path); // a folder where the file should be
    TSysOption Sys(Path);
    try {
        Sys.Save();
        // Reached only if Save did not throw. FAIL returns from the test and throws nothing, so
        // the handler below does not see it.
        FAIL() << "Save succeeded";
    } catch (const std::runtime_error& Error) {
        EXPECT_NE(std::string(Error.what()).find(Path), std::string::npos) << Error.what();
    }
    TOption Lock(Path);
    EXPECT_THROW(Lock.Save(), std::runtime_error);
}

TEST_F(OptionTest, LockTypeCodeComparesNamesExactly) {
    const std::pair<const char*, int> Cases[] = {
        {"RF57", 4},
        {"MF1", 5},
        {"S70", 6},
        {"MF0", 7},
        {"S20", 8},
        {"RF80", 9},
        {"mf1", TOption::UnknownLockTypeCode},
        {"", TOption::UnknownLockTypeCode},
        {"MF1 ", TOption::UnknownLockTypeCode},
    };
    // One object serves all the cases, so the code must be worked out from the present name at
    // each call and not remembered from a load.
    TOption Lock;
    for (const auto& [Name, Code] : Cases) {
        Lock.LockTypeName = Name;
        EXPECT_EQ(Lock.LockTypeCode(), Code) << Name;
    }
}

TEST_F(OptionTest, InAnInstalledBuildRootsSettingsComeFromTheSystemFileAlone) {
    // Root is needed both to own the system file and to give it away with chown further down.
    if (::geteuid() != 0)
        GTEST_SKIP() << "a root-owned system file needs root";
    // Mixes keys that only the system file may set with two that belong to the desk, DeskName and
    // SaveDoorlockRecord.
    WriteBytes(Path, "[SysOption]\r\nAllowedHosts=0.0.0.0/0\r\nMaxConnections=9\r\n"
                     "[DoorlockOption]\r\nRoomStore=host=evil sslkey=/x.so:e\r\n"
                     "DeskName=front-2\r\nSaveDoorlockRecord=1\r\n");
    TTempDir Etc;
    const std::string System = Etc.File("velahostra.ini");
    // Modes are set outright, here and on the file, so the result does not hang on the umask or on
    // how the temporary folder was made.
    ASSERT_EQ(::chmod(Etc.Path().c_str(), 0755), 0);
    WriteBytes(System, "[SysOption]\r\nAllowedHosts=10.0.0.5\r\n[DoorlockOption]\r\n"
                       "RoomStore=host=db1 dbname=v\r\n");
    ASSERT_EQ(::chmod(System.c_str(), 0644), 0);
    TSysOption Sys(Path);
    Sys.SystemFileName = System;
    Sys.Load();
    EXPECT_EQ(Sys.AllowedHosts, "10.0.0.5");
    EXPECT_EQ(Sys.RoomStore, "host=db1 dbname=v");
    EXPECT_EQ(Sys.MaxConnections, 16384); // the default: Option.ini's is ignored
    EXPECT_EQ(Sys.DeskName, "front-2");   // the desk's own settings stay in Option.ini
    EXPECT_TRUE(Sys.SaveDoorlockRecord);
    // Each ignored key is listed with its section, in the order shown. The desk's two keys are not
    // among them.
    EXPECT_EQ(Sys.IgnoredKeys,
              (std::vector<std::string>{"[SysOption] AllowedHosts", "[SysOption] MaxConnections",
                                        "[DoorlockOption] RoomStore"}));
    EXPECT_EQ(Sys.SystemFileProblem, "");

    // A system file the group may change says nothing: only this computer may connect.
    ASSERT_EQ(::chmod(System.c_str(), 0664), 0);
    Sys.Load();
    EXPECT_NE(Sys.SystemFileProblem.find("may be changed by others than root"), std::string::npos)
        << Sys.SystemFileProblem;
    EXPECT_EQ(Sys.AllowedHosts, LocalHostsOnly);
    EXPECT_EQ(Sys.RoomStore, "");
    ASSERT_EQ(::chmod(System.c_str(), 0644), 0);
    // The mode is back to 0644 first, which leaves the owner, user 1, as the only reason to reject
    // the file.
    ASSERT_EQ(::chown(System.c_str(), 1, 0), 0); // owned by someone else
    Sys.Load();
    EXPECT_NE(Sys.SystemFileProblem, "");
    EXPECT_EQ(Sys.AllowedHosts, LocalHostsOnly);
}
