/*
 * Writes entries under a clock that the tests set, then compares the log's bytes, so stamps, GBK
 * text, line ends and order are all checked together. An entry's first line starts with its time
 * and its further lines start with a tab, which keeps logged text from passing for an entry. Some
 * tests compete for the file, through a second descriptor with a lock or through two writing
 * threads. The last one collects entries in a batch that another thread joins, and follows what
 * reaches the file at each step.
 */
#include "config/LogFileUnit.h"
#include "config/SysOptionUnit.h"
#include "platform/AnsiText.h"

#include "TestSupport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <regex>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

namespace {

class LogFileTest : public testing::Test {
protected:
    TTempDir Dir;
    TSysOption Options;
    // Must be declared before Log, whose file name is taken from DateTime::Now(): with this clock
    // it is 20240301.LOG.
    TFixedClock Clock{DateTime::Encode(2024, 3, 1, 23, 59, 58)};
    TLogFile Log{TLogFile::NameFor(Dir.Prefix(), DateTime::Now()), Options};
};

} // namespace

TEST_F(LogFileTest, EntriesCarryTheClocksTimeAndStayInTheStartDatesFile) {
    EXPECT_EQ(Log.FileName(), Dir.File("20240301.LOG"));
    Log.Write("收到消息: \r\n<a/>");
    Clock.Set(DateTime::Encode(2024, 3, 2, 0, 0, 1));
    // An empty entry still writes its stamp, the blank after it and a line end.
    Log.Write("");
    EXPECT_EQ(ReadBytes(Log.FileName()),
              "2024-03-01 23:59:58 \xCA\xD5\xB5\xBD\xCF\xFB\xCF\xA2: \r\n\t<a/>\r\n"
              "2024-03-02 00:00:01 \r\n");
    EXPECT_FALSE(std::filesystem::exists(Dir.File("20240302.LOG")));
}

TEST_F(LogFileTest, ControlCharactersOtherThanTabCrLfAreWrittenAsHex) {
    // The zero byte is added as a char, since inside a literal it would end the text. Escape,
    // bell, delete and zero become a backslash, x and two hex digits.
    Log.Write(std::string("<Guest>\x1b[2J\x1b]0;pwned\x07\tok\x7f") + '\0' + "</Guest>\r\nnext");
    EXPECT_EQ(LogEntries(Log.FileName()),
              (std::vector<std::string>{
                  "<Guest>\\x1B[2J\\x1B]0;pwned\\x07\tok\\x7F\\x00</Guest>\r\nnext"}));
}

TEST_F(LogFileTest, TextFromTheNetworkNeverStartsALineOfItsOwn) {
    // A lone LF or CR counts as a line break too, so all three forms must lead to a continuation
    // line.
    for (const char* Break : {"\r\n", "\n", "\r"})
        Log.Write(std::string("<R>x") + Break + "2026-12-14 03:00:00 房间(101)发卡成功</R>");
    Log.Write("房间(102)发卡成功");
    // Each line of the file is an entry's first line, with its own time, or a continuation.
    std::string Text = AnsiText::AnsiToUtf8(ReadBytes(Log.FileName()));
    size_t Entries = 0;
    for (size_t At = 0; At < Text.size();) {
        // Splitting at either byte means that a CR on its own would also expose a forged line.
        size_t End = Text.find_first_of("\r\n", At);
        End = End == std::string::npos ? Text.size() : End;
        const std::string Line = Text.substr(At, End - At);
        // A line without a leading tab has to carry the clock's time. The planted text has a date
        // in 2026 and would fail here.
        if (!Line.empty() && Line[0] != '\t') {
            EXPECT_EQ(Line.substr(0, 20), "2024-03-01 23:59:58 ") << Line;
            ++Entries;
        }
        At = Text.find_first_not_of("\r\n", End);
        At = At == std::string::npos ? Text.size() : At;
    }
    // Three entries from the loop and one after it.
    EXPECT_EQ(Entries, 4u);
}

TEST_F(LogFileTest, AppendsToAnExistingFile) {
    WriteBytes(Log.FileName(), "earlier\r\n");
    Log.Write("later");
    EXPECT_EQ(ReadBytes(Log.FileName()), "earlier\r\n2024-03-01 23:59:58 later\r\n");
}

TEST_F(LogFileTest, WriteLogOffCreatesNoFile) {
    // Log already exists at this point, so the option is looked at after construction, and making
    // the log creates no file by itself.
    Options.WriteLog = false;
    for (int I = 0; I < 10; ++I)
        Log.Write("nothing");
    EXPECT_FALSE(std::filesystem::exists(Log.FileName()));
}

TEST_F(LogFileTest, LostEntriesAreSilent) {
    // A folder in the file's place cannot be opened for writing.
    std::filesystem::create_directory(Log.FileName());
    EXPECT_NO_THROW(Log.Write("lost"));
    std::filesystem::remove(Log.FileName());

    // Another program holding the file for writing costs the entry.
    Log.Write("first");
    // A flock lock belongs to the open file description, so a second descriptor in this process
    // conflicts with the log's own as another program's would.
    const int Other = ::open(Log.FileName().c_str(), O_WRONLY);
    ASSERT_EQ(::flock(Other, LOCK_EX), 0);
    // This entry is dropped, not kept for later: it is still missing once the lock is gone. Write
    // must also return at once, or the test would hang here.
    Log.Write("while held");
    ::close(Other);
    Log.Write("after");
    EXPECT_EQ(ReadBytes(Log.FileName()),
              "2024-03-01 23:59:58 first\r\n2024-03-01 23:59:58 after\r\n");
}

TEST_F(LogFileTest, TwoThreadsLoseNoEntry) {
    constexpr int PerThread = 1000;
    auto Writer = [this](char Tag) {
        for (int I = 0; I < PerThread; ++I)
            Log.Write(std::string(1, Tag) + std::to_string(I) + "\r\ncontinued");
    };
    std::thread A(Writer, 'a'), B(Writer, 'b');
    A.join();
    B.join();

    const std::string Text = ReadBytes(Log.FileName());
    // Matches a whole entry with its continuation line, so an entry split by the other thread does
    // not match.
    const std::regex Entry(R"(2024-03-01 23:59:58 ([ab])(\d+)\r\n\tcontinued\r\n)");
    int Counts[2] = {0, 0};
    size_t Covered = 0;
    for (auto It = std::sregex_iterator(Text.begin(), Text.end(), Entry);
         It != std::sregex_iterator(); ++It) {
        // Each match must start where the one before it ended. Foreign or torn bytes between two
        // entries show up as a gap, and the size check after the loop catches any at the end.
        EXPECT_EQ(static_cast<size_t>(It->position()), Covered) << "torn entry";
        Covered += static_cast<size_t>(It->length());
        ++Counts[(*It)[1] == "a" ? 0 : 1];
    }
    EXPECT_EQ(Covered, Text.size());
    EXPECT_EQ(Counts[0], PerThread);
    EXPECT_EQ(Counts[1], PerThread);
}

TEST_F(LogFileTest, ABatchWritesItsEntriesAtItsFlushesWithThoseOfTheThreadsThatJoinIt) {
    // Builds the expected file from entries separated by '|': "received|driver" becomes two
    // stamped lines. For the last one End is npos, and substr then takes the rest of the text.
    const auto Stamped = [](const std::string& Lines) {
        std::string Out;
        for (size_t At = 0; At < Lines.size();) {
            const size_t End = Lines.find('|', At);
            Out += "2024-03-01 23:59:58 " + Lines.substr(At, End - At) + "\r\n";
            At = End == std::string::npos ? Lines.size() : End + 1;
        }
        return Out;
    };
    // Declared outside the block so that the batch object outlives its scope.
    std::shared_ptr<TLogBatch> Kept;
    {
        TLogBatch::TScope Batch(Log);
        Log.Write("received");
        // The encoder's thread, working for this request.
        std::thread Encoder([this, Joined = TLogBatch::Current()] {
            // Joined was read on the test's thread, because a capture is evaluated before the new
            // thread starts. Asking for the current batch in here would ask on the encoder's
            // thread.
            TLogBatch::TJoin Join(Joined);
            Log.Write("driver");
        });
        // Joining before the flush makes sure that "driver" is in the batch, after "received".
        Encoder.join();
        EXPECT_FALSE(std::filesystem::exists(Log.FileName())); // nothing written yet
        Batch.Batch().Flush();
        EXPECT_EQ(ReadBytes(Log.FileName()), Stamped("received|driver"));
        Log.Write("answered");
        Kept = TLogBatch::Current();
    }
    // Leaving the scope writes what was added since the flush, here "answered".
    EXPECT_EQ(ReadBytes(Log.FileName()), Stamped("received|driver|answered"));
    // A thread still holding the batch after its request ended (a late encoder) writes at once.
    TLogBatch::TJoin Late(Kept);
    Log.Write("late");
    EXPECT_EQ(ReadBytes(Log.FileName()), Stamped("received|driver|answered|late"));
}
