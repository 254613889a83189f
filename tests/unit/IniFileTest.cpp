/*
 * Puts exact bytes into a temporary directory, reads or changes them through TIniFile, and
 * compares the value returned or the whole file. Values are UTF-8 on the calling side and GBK in
 * the file, so the same text has different bytes in the two places. No file exists until a test
 * writes one, which lets a test start from a missing file. Reads that find nothing usable give the
 * caller's default, and writes that cannot be done return false and leave the file as it was.
 */
#include "platform/IniFile.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

namespace {

class IniFileTest : public testing::Test {
protected:
    TTempDir Dir;
    // Stands between Dir and Ini because its initialiser uses Dir and Ini's uses Path.
    std::string Path = Dir.File("Option.ini");
    TIniFile Ini{Path};
};

} // namespace

TEST_F(IniFileTest, ReadsNamesWithoutRegardToCaseAndTakesTheFirstMatch) {
    // The first section holds the key twice and a later section repeats the name. The first line
    // wins, and the blanks around both its name and its value are dropped.
    WriteBytes(Path, "; comment\r\n[sysoption]\r\n  password = first \r\nPASSWORD=second\r\n"
                     "[SysOption]\r\nDoorlockPortNo=1\r\nPassword=third\r\n");
    EXPECT_EQ(Ini.ReadString("SysOption", "Password", "d"), "first");
    // The second [SysOption] is never reached.
    EXPECT_EQ(Ini.ReadString("SYSOPTION", "DoorlockPortNo", "d"), "d");
    EXPECT_EQ(Ini.ReadString("Other", "Password", "d"), "d");
}

TEST_F(IniFileTest, ReadsWhateverTheFileLooksLike) {
    struct TCase {
        const char* Name;
        std::string Bytes;
        const char* Expected;
    };
    // A key with nothing after '=' gives the empty string, not the default. The junk row states
    // its length of 12 because the literal holds zero bytes that would otherwise end it. Its last
    // byte is '[', so the appended "S]" completes a proper section heading after the junk.
    const TCase Cases[] = {
        {"missing file", "", "default"},
        {"LF endings", "[S]\nK=lf\n", "lf"},
        {"CR LF endings", "[S]\r\nK=crlf\r\n", "crlf"},
        {"UTF-8 byte-order mark", "\xEF\xBB\xBF[S]\r\nK=bom\r\n", "bom"},
        {"no final line break", "[S]\r\nK=last", "last"},
        {"empty value", "[S]\r\nK=\r\n", ""},
        {"GBK value", "[S]\r\nK=\xC3\xC5\xCB\xF8\r\n", "门锁"},
        {"binary junk", std::string("\x00\xFF[S\x01\r\n=\x00=\n[", 12) + "S]\nK=junk", "junk"},
        {"key without section", "K=orphan\r\n", "default"},
    };
    for (const auto& Case : Cases) {
        // Removing the file gives the first row its missing file. That row is picked out by its
        // name, so renaming it would test an empty file instead.
        std::filesystem::remove(Path);
        if (std::string(Case.Name) != "missing file")
            WriteBytes(Path, Case.Bytes);
        EXPECT_EQ(Ini.ReadString("S", "K", "default"), Case.Expected) << Case.Name;
    }
}

TEST_F(IniFileTest, CutsValuesAt2047Bytes) {
    WriteBytes(Path, "[S]\r\nK=" + std::string(3000, 'x') + "\r\n");
    EXPECT_EQ(Ini.ReadString("S", "K", ""), std::string(2047, 'x'));
    // A double-byte character is never cut in half.
    std::string Gbk = "x";
    // One byte and 1500 pairs make 3001 bytes, which is over the limit.
    for (int I = 0; I < 1500; ++I)
        Gbk += "\xC3\xC5";
    WriteBytes(Path, "[S]\r\nK=" + Gbk + "\r\n");
    const std::string Value = Ini.ReadString("S", "K", "");
    EXPECT_EQ(Value.find('?'), std::string::npos);
    // The limit counts bytes in the file: 1 + 1023 * 2 = 2047. Each pair comes back as a
    // three-byte UTF-8 character, so the value is 1 + 1023 * 3 = 3070 bytes long.
    EXPECT_EQ(Value.size(), 1 + 1023 * 3u);
}

TEST_F(IniFileTest, ReadsIntegersWithSignAndHexPrefixes) {
    struct TCase {
        const char* Value;
        int Expected;
    };
    // 42 is the default and marks a value that is not a number as a whole: "12abc" does not give
    // 12. Hex may fill all 32 bits and is then read as signed, so $FFFFFFFF is -1, while
    // $1FFFFFFFF needs 33 bits and is refused. Decimal stops at 2147483647.
    const TCase Cases[] = {
        {"8886", 8886},     {"0x22B6", 8886},   {"0X22b6", 8886},
        {"$22B6", 8886},    {"-5", -5},         {"+7", 7},
        {"-0x10", -16},     {"$FFFFFFFF", -1},  {"2147483647", 2147483647},
        {"abc", 42},        {"", 42},           {"12abc", 42},
        {"2147483648", 42}, {"0x", 42},         {"1.5", 42},
        {"- 5", 42},        {"$1FFFFFFFF", 42},
    };
    for (const auto& Case : Cases) {
        // Each pass replaces the value of the same key, so the file holds one K line throughout.
        ASSERT_TRUE(Ini.WriteString("S", "K", Case.Value));
        EXPECT_EQ(Ini.ReadInteger("S", "K", 42), Case.Expected) << Case.Value;
    }
    EXPECT_EQ(Ini.ReadInteger("S", "Absent", 42), 42);
}

TEST_F(IniFileTest, WriteChangesOnlyItsOwnLine) {
    const std::string Before = "; \xC3\xC5\xCB\xF8 comment\r\n"
                               "[A]\r\n"
                               "Name = \xC3\xC5\r\n"
                               "key=old\r\n"
                               "\r\n"
                               "[B]\r\n"
                               "Other=1\r\n";
    WriteBytes(Path, Before);
    // The names match without regard to case, and the line keeps the file's own spelling "key".
    ASSERT_TRUE(Ini.WriteString("a", "KEY", "new"));
    // A new key goes after the last line of its section that is not blank, so the empty line
    // before [B] stays where it was. The value is stored as GBK.
    ASSERT_TRUE(Ini.WriteString("A", "Added", "门"));
    // A section that is not there yet is added at the end of the file.
    ASSERT_TRUE(Ini.WriteString("C", "Fresh", "x"));
    EXPECT_EQ(ReadBytes(Path), "; \xC3\xC5\xCB\xF8 comment\r\n"
                               "[A]\r\n"
                               "Name = \xC3\xC5\r\n"
                               "key=new\r\n"
                               "Added=\xC3\xC5\r\n"
                               "\r\n"
                               "[B]\r\n"
                               "Other=1\r\n"
                               "[C]\r\n"
                               "Fresh=x\r\n");
}

TEST_F(IniFileTest, WriteKeepsTheFilesLineEndings) {
    ASSERT_TRUE(Ini.WriteString("S", "K", "v"));
    EXPECT_EQ(ReadBytes(Path), "[S]\r\nK=v\r\n"); // a new file gets CR LF

    // The last line has no break. The write has to supply one, in the file's LF style, or the new
    // key would run on from "K=v".
    WriteBytes(Path, "[S]\nK=v");
    ASSERT_TRUE(Ini.WriteString("S", "New", "n"));
    ASSERT_TRUE(Ini.WriteString("T", "K", "t"));
    EXPECT_EQ(ReadBytes(Path), "[S]\nK=v\nNew=n\n[T]\nK=t\n");
}

TEST_F(IniFileTest, UnwritableFileReportsFailureAndStaysAsItWas) {
    // The missing directory is not created for the write.
    TIniFile Nowhere(Dir.File("missing-dir/Option.ini"));
    EXPECT_FALSE(Nowhere.WriteString("S", "K", "v"));

    // A directory under the file's name fails the write and reads like a missing file.
    std::filesystem::create_directory(Dir.File("Folder.ini"));
    TIniFile Folder(Dir.File("Folder.ini"));
    EXPECT_FALSE(Folder.WriteString("S", "K", "v"));
    EXPECT_EQ(Folder.ReadString("S", "K", "d"), "d");
}

TEST(IniFileWrite, AValueWithALineBreakIsNeverWritten) {
    TTempDir Dir;
    const std::string Path = Dir.File("Option.ini");
    TIniFile Ini(Path);
    // A good value goes in first, so the comparison at the end shows that the refused writes left
    // it in place.
    EXPECT_TRUE(Ini.WriteString("DoorlockOption", "RoomStore", "host=db1"));
    const std::string Before = ReadBytes(Path);
    // Written as it is, this value would start a [SysOption] section of its own and set a key
    // there. Key names are held to the same rule in the next call.
    EXPECT_FALSE(Ini.WriteString("DoorlockOption", "RoomStore", "host=db1\r\n[SysOption]\r\nA=1"));
    EXPECT_FALSE(Ini.WriteString("DoorlockOption", "Room\nStore", "x"));
    EXPECT_EQ(ReadBytes(Path), Before);
}
