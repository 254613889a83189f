#include "config/LogFileUnit.h"

#include "config/SysOptionUnit.h"
#include "platform/AnsiText.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

TLogFile* LogFile = nullptr;

namespace {

bool WriteAll(int Fd, const std::string& Bytes) {
    for (size_t Done = 0; Done < Bytes.size();) {
        const ssize_t N = ::write(Fd, Bytes.data() + Done, Bytes.size() - Done);
        if (N < 0 && errno == EINTR)
            continue;
        if (N <= 0)
            return false;
        Done += static_cast<size_t>(N);
    }
    return true;
}

} // namespace

TLogFile::TLogFile(std::string FileName, const TSysOption& Options)
    : Path(std::move(FileName)), Options(Options) {}

std::string TLogFile::NameFor(const std::string& Dir, TDateTime Start) {
    return Dir + DateTime::Format("yyyymmdd", Start) + ".LOG";
}

void TLogFile::Write(std::string_view Message) {
    if (!Options.WriteLog)
        return;
    const std::string Body = AnsiText::Utf8ToAnsi(Message) + "\r\n";

    std::lock_guard Lock(Mutex);
    const int Fd = ::open(Path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (Fd < 0)
        return;
    // Another writer holding the file costs this entry, as it would with a share-deny-write open.
    struct stat Before {};
    if (::flock(Fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(Fd, &Before) == 0) {
        const std::string Entry = DateTime::Format("yyyy-mm-dd hh:nn:ss ", DateTime::Now()) + Body;
        if (!WriteAll(Fd, Entry)) {
            // A full disk must not leave half an entry behind.
            if (::ftruncate(Fd, Before.st_size) != 0) {
                // Nothing more can be done for a file that refuses both.
            }
        }
    }
    ::close(Fd);
}
