#include "config/LogFileUnit.h"

#include "config/StateFiles.h"
#include "config/SysOptionUnit.h"
#include "platform/AnsiText.h"
#include "platform/PlainFile.h"

#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>

TLogFile* LogFile = nullptr;

namespace {

// Writes every byte; returns how many went out before an error stopped it.
size_t WriteAll(int Fd, const std::string& Bytes) {
    size_t Done = 0;
    while (Done < Bytes.size()) {
        const ssize_t N = ::write(Fd, Bytes.data() + Done, Bytes.size() - Done);
        if (N < 0 && errno == EINTR)
            continue;
        if (N <= 0)
            break;
        Done += static_cast<size_t>(N);
    }
    return Done;
}

// Control characters other than tab, CR and LF as \xNN: text from the network must not move the
// cursor or recolour the terminal of whoever reads the log. A line break inside an entry is
// followed by a tab, so no text from the network can start a line that looks like an entry.
std::string Printable(std::string_view Message) {
    std::string Out;
    Out.reserve(Message.size());
    for (size_t I = 0; I < Message.size(); ++I) {
        const char C = Message[I];
        const auto Byte = static_cast<unsigned char>(C);
        if (C == '\n' || (C == '\r' && (I + 1 == Message.size() || Message[I + 1] != '\n'))) {
            Out += C;
            Out += '\t';
        } else if ((Byte < 0x20 && C != '\t' && C != '\r') || Byte == 0x7F) {
            static constexpr char Hex[] = "0123456789ABCDEF";
            Out += "\\x";
            Out += Hex[Byte >> 4];
            Out += Hex[Byte & 0xF];
        } else {
            Out += C;
        }
    }
    return Out;
}

} // namespace

TLogFile::TLogFile(std::string FileName, const TSysOption& AOptions)
    : Path(std::move(FileName)), Options(AOptions) {}

TLogFile::~TLogFile() {
    {
        std::lock_guard Lock(Mutex);
        Stopping = true;
    }
    LockTaken.notify_all();
    if (Releaser.joinable())
        Releaser.join();
    Close();
}

std::string TLogFile::NameFor(const std::string& Dir, TDateTime Start) {
    return Dir + DateTime::Format("yyyymmdd", Start) + ".LOG";
}

void TLogFile::Close() {
    if (Fd >= 0)
        ::close(Fd); // and with it the lock
    Fd = -1;
    Locked = false;
}

bool TLogFile::Reopen(TClock::time_point Now) {
    // A rotation (the file renamed or deleted, a new one made) is noticed within a second, and so
    // is a file that can no longer be written.
    constexpr auto CheckEvery = std::chrono::seconds(1);
    if (Fd >= 0 && Now - Checked < CheckEvery)
        return true;
    struct stat File {};
    if (Fd >= 0) {
        // Still the file the name leads to, and still one this program may write (a file made
        // read-only, a disk mounted read-only, costs its entries as a fresh open would).
        if (::lstat(Path.c_str(), &File) == 0 && S_ISREG(File.st_mode) && File.st_dev == Device &&
            File.st_ino == Inode && ::access(Path.c_str(), W_OK) == 0) {
            Checked = Now;
            return true;
        }
        Close();
    }
    // Never through a symbolic link, and never a FIFO or device: a link planted under the log's
    // name must not make the program append network text to another file, nor a FIFO hold up
    // every request (and the shutdown) on the log's lock.
    std::string Why;
    Fd = OpenPlainFile(Path, O_WRONLY | O_APPEND | O_CREAT, 0660, Why);
    if (Fd < 0) {
        if (const std::string Planted = NotPlainFile(Path); !Planted.empty())
            StateFiles::Refused(Path, Planted + "; nothing is logged meanwhile");
        return false;
    }
    StateFiles::Accepted(Path);
    if (::fstat(Fd, &File) != 0) {
        Close();
        return false;
    }
    Device = File.st_dev;
    Inode = File.st_ino;
    Checked = Now;
    return true;
}

void TLogFile::Unlocker() {
    // Another program waiting for the file gets it once the log has been quiet this long.
    constexpr auto Quiet = std::chrono::milliseconds(100);
    std::unique_lock Lock(Mutex);
    while (!Stopping) {
        if (!Locked) {
            LockTaken.wait(Lock, [this] { return Stopping || Locked; });
            continue;
        }
        if (TClock::now() - LastWrite >= Quiet) {
            ::flock(Fd, LOCK_UN);
            Locked = false;
            continue;
        }
        LockTaken.wait_until(Lock, LastWrite + Quiet);
    }
}

void TLogFile::Write(std::string_view Message) {
    if (!Options.WriteLog)
        return;
    std::string Entry = AnsiText::Utf8ToAnsi(Printable(Message)) + "\r\n";
    {
        std::lock_guard Lock(StampMutex);
        const TDateTime Time = DateTime::Now();
        // The stamp changes once a second; formatting it for every entry is wasted work.
        const auto Second = static_cast<std::int64_t>(std::floor(Time * 86400000.0 + 0.5)) / 1000;
        if (Second != StampSecond) {
            Stamp = DateTime::Format("yyyy-mm-dd hh:nn:ss ", Time);
            StampSecond = Second;
        }
        Entry.insert(0, Stamp);
    }
    if (const auto Batch = TLogBatch::Current(); Batch && Batch->Add(*this, Entry))
        return;
    WriteEntries(Entry, {Entry.size()});
}

void TLogFile::WriteEntries(const std::string& Text, const std::vector<size_t>& Ends) {
    std::lock_guard Lock(Mutex);
    const TClock::time_point Now = TClock::now();
    if (!Reopen(Now))
        return;
    bool Unlock = false;
    if (!Locked) {
        // Another program holding the file costs these entries, as it would with a
        // share-deny-write open.
        if (::flock(Fd, LOCK_EX | LOCK_NB) != 0)
            return;
        Locked = true;
        if (Releaser.joinable()) {
            LockTaken.notify_one();
        } else {
            try {
                Releaser = std::thread([this] { Unlocker(); });
            } catch (const std::system_error&) {
                // No thread to let the lock go: hold it for this write only, as a fresh open
                // would have; the log never fails its caller.
                Unlock = true;
            }
        }
    }
    LastWrite = Now;
    const size_t Written = WriteAll(Fd, Text);
    if (Unlock) {
        ::flock(Fd, LOCK_UN);
        Locked = false;
    }
    if (Written == Text.size())
        return;
    // A full disk must not leave half an entry behind: cut off what the unfinished entry wrote.
    size_t Whole = 0;
    for (const size_t End : Ends)
        if (End <= Written)
            Whole = End;
    struct stat After {};
    if (Written > Whole && ::fstat(Fd, &After) == 0 &&
        ::ftruncate(Fd, After.st_size - static_cast<off_t>(Written - Whole)) != 0) {
        // Nothing more can be done for a file that refuses both.
    }
    // The next entry starts from a fresh open, whatever went wrong here.
    Close();
}

namespace {

thread_local std::shared_ptr<TLogBatch> OpenBatch;

} // namespace

std::shared_ptr<TLogBatch> TLogBatch::Current() {
    return OpenBatch;
}

bool TLogBatch::Add(const TLogFile& To, const std::string& Entry) {
    if (&To != &Log)
        return false;
    std::lock_guard Lock(Mutex);
    if (Closed)
        return false;
    Pending += Entry;
    Ends.push_back(Pending.size());
    return true;
}

void TLogBatch::Flush() {
    std::string Text;
    std::vector<size_t> Whole;
    {
        std::lock_guard Lock(Mutex);
        Text.swap(Pending);
        Whole.swap(Ends);
    }
    if (!Text.empty())
        Log.WriteEntries(Text, Whole);
}

void TLogBatch::Close() {
    {
        std::lock_guard Lock(Mutex);
        Closed = true;
    }
    Flush();
}

TLogBatch::TScope::TScope(TLogFile& Log)
    : Own(std::make_shared<TLogBatch>(Log)), Previous(std::exchange(OpenBatch, Own)) {}

TLogBatch::TScope::~TScope() {
    OpenBatch = std::move(Previous);
    Own->Close();
}

TLogBatch::TJoin::TJoin(std::shared_ptr<TLogBatch> Batch)
    : Previous(std::exchange(OpenBatch, std::move(Batch))) {}

TLogBatch::TJoin::~TJoin() {
    OpenBatch = std::move(Previous);
}
