// What the log keeps while its file stays open between entries: rotation, links, its mode, and
// another program waiting for its lock.
#include "config/LogFileUnit.h"
#include "config/SysOptionUnit.h"

#include "TestSupport.h"

#include <chrono>
#include <fcntl.h>
#include <future>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// Log is built from Dir, Options and the current time, so it has to stay declared after them;
// members are initialised in declaration order.
class LogGuaranteesTest : public testing::Test {
protected:
    TTempDir Dir;
    TSysOption Options;
    // Entries keep the stamp 09:00:00 however long a test sleeps, which lets the last test compare
    // whole lines.
    TFixedClock Clock{DateTime::Encode(2024, 3, 1, 9)};
    TLogFile Log{TLogFile::NameFor(Dir.Prefix(), DateTime::Now()), Options};

    // A file that is not there counts as having no entries, so a missing log shows up as a failed
    // comparison.
    std::vector<std::string> Entries(const std::string& Path) {
        return std::filesystem::exists(Path) ? LogEntries(Path) : std::vector<std::string>{};
    }
};

} // namespace

TEST_F(LogGuaranteesTest, ARotatedOrDeletedFileIsMadeAnewWithinASecond) {
    for (const bool Delete : {false, true}) {
        const std::string Old = Dir.File(Delete ? "deleted.LOG" : "20240301.LOG.1");
        Log.Write("before");
        if (Delete) {
            // Keep a name on the deleted file to read what still went to it.
            ASSERT_EQ(::link(Log.FileName().c_str(), Old.c_str()), 0);
            std::filesystem::remove(Log.FileName());
        } else {
            std::filesystem::rename(Log.FileName(), Old);
        }
        // The log may go on using its open file for up to a second, so an entry written sooner
        // could still land in the old one.
        std::this_thread::sleep_for(1100ms);
        Log.Write("after");
        Log.Write("later");
        EXPECT_EQ(Entries(Old), std::vector<std::string>{"before"}) << Delete;
        EXPECT_EQ(Entries(Log.FileName()), (std::vector<std::string>{"after", "later"})) << Delete;
        std::filesystem::remove(Old);
        std::filesystem::remove(Log.FileName());
        // The log was just removed while still open. Without this wait the next round's "before"
        // could go to the removed file, and link would find no name to link to.
        std::this_thread::sleep_for(1100ms);
    }
}

TEST_F(LogGuaranteesTest, ALinkPutInTheLogsPlaceIsNeverWrittenThrough) {
    Log.Write("first");
    const std::string Target = Dir.File("elsewhere.txt");
    WriteBytes(Target, "untouched\n");
    std::filesystem::rename(Log.FileName(), Dir.File("old.LOG"));
    std::filesystem::create_symlink(Target, Log.FileName());
    std::this_thread::sleep_for(1100ms);
    // The entry is dropped: it reaches neither the link's target nor the renamed file.
    Log.Write("lost");
    EXPECT_EQ(ReadBytes(Target), "untouched\n");
    EXPECT_EQ(Entries(Dir.File("old.LOG")), std::vector<std::string>{"first"});
}

TEST_F(LogGuaranteesTest, TheFileIsMadeForTheGroupToWrite) {
    // With a mask of 0 the mode seen below is the one the log asked for. The mask belongs to the
    // whole process, so it is put back straight after the write.
    const mode_t Before = ::umask(0);
    Log.Write("x");
    ::umask(Before);
    struct stat File {};
    ASSERT_EQ(::stat(Log.FileName().c_str(), &File), 0);
    EXPECT_EQ(File.st_mode & 0777, 0660u);
}

TEST_F(LogGuaranteesTest, AnotherProgramWaitingForTheFileGetsItOnceTheLogIsQuiet) {
    Log.Write("mine");
    // A flock lock belongs to the open file description, so this second open competes with the log
    // as another process would.
    const int Other = ::open(Log.FileName().c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(Other, 0);
    // A writer that waits for the lock gets it: the log lets it go after a quiet moment.
    auto Taken = std::async(std::launch::async, [Other] { return ::flock(Other, LOCK_EX); });
    ASSERT_EQ(Taken.wait_for(5s), std::future_status::ready);
    ASSERT_EQ(Taken.get(), 0);
    ASSERT_EQ(::write(Other, "theirs\r\n", 8), 8);
    // This thread's own descriptor holds the lock, so a Write that waited for it would never
    // return. It has to give the entry up instead.
    Log.Write("lost while they hold it");
    ::close(Other);
    Log.Write("mine again");
    EXPECT_EQ(ReadBytes(Log.FileName()), "2024-03-01 09:00:00 mine\r\ntheirs\r\n"
                                         "2024-03-01 09:00:00 mine again\r\n");
}
