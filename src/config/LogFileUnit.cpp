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

TLogFile::TLogFile(std::string FileName, const TSysOption& Options)
    : Path(std::move(FileName)), Options(Options) {}

std::string TLogFile::NameFor(const std::string& Dir, TDateTime Start) {
    return Dir + DateTime::Format("yyyymmdd", Start) + ".LOG";
}

void TLogFile::Write(std::string_view Message) {
    if (!Options.WriteLog)
        return;
    const std::string Body = AnsiText::Utf8ToAnsi(Printable(Message)) + "\r\n";

    std::lock_guard Lock(Mutex);
    // Never through a symbolic link: a link planted under tomorrow's name must not make the
    // program append network text to another file.
    const int Fd =
        ::open(Path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0660);
    if (Fd < 0)
        return;
    // Another writer holding the file costs this entry, as it would with a share-deny-write open.
    if (::flock(Fd, LOCK_EX | LOCK_NB) == 0) {
        const std::string Entry = DateTime::Format("yyyy-mm-dd hh:nn:ss ", DateTime::Now()) + Body;
        const size_t Written = WriteAll(Fd, Entry);
        struct stat After {};
        // A full disk must not leave half an entry behind: cut off what this entry wrote.
        if (Written > 0 && Written < Entry.size() && ::fstat(Fd, &After) == 0 &&
            ::ftruncate(Fd, After.st_size - static_cast<off_t>(Written)) != 0) {
            // Nothing more can be done for a file that refuses both.
        }
    }
    ::close(Fd);
}
