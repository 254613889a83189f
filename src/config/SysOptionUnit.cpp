/*
 * Fills a TSysOption from ini files and writes part of it back. Three tables pair a section and
 * key with a field: the first is read and saved, the second only read, and the third holds what
 * root decides. Load takes the first two from FileName. The third comes from FileName too when
 * SystemFileName is empty, otherwise from the system file, once Unusable finds nothing against it.
 * If it does, access falls back to this computer alone.
 */
#include "config/SysOptionUnit.h"

#include "config/OptionKeys.h"
#include "config/StateFiles.h"
#include "platform/PlainFile.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Null until start-up creates the instance, so nothing that runs earlier, such as a static
// initialiser, may use it.
TSysOption* SysOption = nullptr;

namespace {

using TKey = TOptionKey<TSysOption>;

// Load and Save both walk this order.
const std::array Keys{
    TKey{"SysOption", "Password", &TSysOption::Password},
    TKey{"SysOption", "DoorlockPortNo", &TSysOption::DoorlockPortNo},
    TKey{"SysOption", "HandPortNo", &TSysOption::HandPortNo},
    TKey{"SysOption", "PolicePortNo", &TSysOption::PolicePortNo},
    TKey{"SysOption", "MemberPortNo", &TSysOption::MemberPortNo},
    TKey{"SysOption", "ScanPortNo", &TSysOption::ScanPortNo},
    TKey{"SysOption", "WriteLog", &TSysOption::WriteLog},
    TKey{"DoorlockOption", "DelayMinutes", &TSysOption::DelayMinutes},
    TKey{"DoorlockOption", "DelayMinutes2", &TSysOption::DelayMinutes2},
    TKey{"DoorlockOption", "UseNativeDoorlockDb", &TSysOption::UseNativeDoorlockDb},
    TKey{"DoorlockOption", "SaveDoorlockRecord", &TSysOption::SaveDoorlockRecord},
    TKey{"DoorlockOption", "AutoReadDoorCard", &TSysOption::AutoReadDoorCard},
    TKey{"DoorlockOption", "PmsServer", &TSysOption::PmsServer},
    TKey{"DoorlockOption", "PmsServerPort", &TSysOption::PmsServerPort},
};

// Set by velahostra-setup or by hand; Save leaves them as they stand in the file.
const std::array ReadOnlyKeys{
    TKey{"DoorlockOption", "DeskName", &TSysOption::DeskName},
    TKey{"DoorlockOption", "EncoderTimeoutSeconds", &TSysOption::EncoderTimeoutSeconds},
    TKey{"DoorlockOption", "SharedLedger", &TSysOption::SharedLedger},
    TKey{"DoorlockOption", "RecordRetentionDays", &TSysOption::RecordRetentionDays},
    TKey{"SysOption", "KeyLinkPort", &TSysOption::KeyLinkPort},
    TKey{"SysOption", "StatusPort", &TSysOption::StatusPort},
    TKey{"SysOption", "KeyLinkConnect", &TSysOption::KeyLinkConnect},
    TKey{"SysOption", "KeyLinkAnswerSeconds", &TSysOption::KeyLinkAnswerSeconds},
    TKey{"SysOption", "KeyLinkEncoding", &TSysOption::KeyLinkEncoding},
    TKey{"SysOption", "KeyLinkLanguage", &TSysOption::KeyLinkLanguage},
    TKey{"DoorlockOption", "EncoderNo", &TSysOption::EncoderNo},
    TKey{"DoorlockOption", "CheckInTime", &TSysOption::CheckInTime},
    TKey{"DoorlockOption", "CheckOutTime", &TSysOption::CheckOutTime},
    TKey{"DoorlockOption", "NextKeySeconds", &TSysOption::NextKeySeconds},
    TKey{"DoorlockOption", "OneShotMinutes", &TSysOption::OneShotMinutes},
};

// The same, and root's alone in an installed build: who may connect, and the ledger.
const std::array RootKeys{
    TKey{"SysOption", "AllowedHosts", &TSysOption::AllowedHosts},
    TKey{"SysOption", "MonitorHosts", &TSysOption::MonitorHosts},
    TKey{"SysOption", "ListenAddress", &TSysOption::ListenAddress},
    TKey{"SysOption", "MaxConnectionsPerHost", &TSysOption::MaxConnectionsPerHost},
    TKey{"SysOption", "MaxConnections", &TSysOption::MaxConnections},
    TKey{"DoorlockOption", "RoomStore", &TSysOption::RoomStore},
};

// Drops the file type bits and keeps the permissions with set-uid, set-gid and sticky: 040775
// gives "0775". The widest result, "7777", fits the buffer with its terminator.
std::string ModeText(mode_t Mode) {
    char Text[8];
    std::snprintf(Text, sizeof Text, "%04o", static_cast<unsigned>(Mode & 07777));
    return Text;
}

// Why the system file cannot say what root decides (missing, unreadable, not a plain file, or
// one that others than root may change), or empty.
std::string Unusable(const std::string& Path) {
    // What stands before the last slash: "/etc/a/b.conf" gives "/etc/a".
    const std::string Dir = Path.substr(0, Path.rfind('/'));
    struct stat Info {};
    // The directory counts as much as the file, since whoever may write to it can put another file
    // under the name. lstat does not follow a link, so a directory that is itself a symbolic link
    // is refused below.
    if (::lstat(Dir.c_str(), &Info) != 0)
        return Dir + ": " + std::strerror(errno);
    if (Info.st_uid != 0 || (Info.st_mode & (S_IWGRP | S_IWOTH)) != 0 || !S_ISDIR(Info.st_mode))
        return Dir + " may be changed by others than root (owner " + std::to_string(Info.st_uid) +
               ", mode " + ModeText(Info.st_mode) + ")";
    // O_NOFOLLOW makes the open fail if the file is a symbolic link; O_NONBLOCK keeps it from
    // waiting for a writer if the name is a FIFO.
    const int Fd = ::open(Path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (Fd < 0)
        return Path + ": " + std::strerror(errno);
    // Asked of the open descriptor, not the name, so type, owner and mode all belong to the one
    // file that was opened.
    const bool Read = ::fstat(Fd, &Info) == 0;
    ::close(Fd);
    if (!Read || !S_ISREG(Info.st_mode))
        return Path + " is not a plain file";
    // The same rule as for the directory: root's 0640 passes, 0664 does not.
    if (Info.st_uid != 0 || (Info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return Path + " may be changed by others than root (owner " + std::to_string(Info.st_uid) +
               ", mode " + ModeText(Info.st_mode) + ")";
    return {};
}

} // namespace

// The loopback addresses of IPv4 and IPv6.
const char* const LocalHostsOnly = "127.0.0.1, ::1";

TSysOption::TSysOption(std::string AFileName) : FileName(std::move(AFileName)) {}

void TSysOption::Load() {
    // The refusal is only reported; loading goes on.
    if (const std::string Planted = NotPlainFile(FileName); !Planted.empty())
        StateFiles::Refused(FileName, Planted + "; the settings' defaults are used meanwhile");
    const TIniFile Ini(FileName);
    LoadOptionKeys<TSysOption>(Ini, *this, Keys);
    LoadOptionKeys<TSysOption>(Ini, *this, ReadOnlyKeys);
    // Cleared before the early return below, so that a repeated Load never keeps findings of the
    // one before.
    IgnoredKeys.clear();
    SystemFileProblem.clear();
    LedgerUnreadable.clear();
    if (SystemFileName.empty()) {
        LoadOptionKeys<TSysOption>(Ini, *this, RootKeys);
        return;
    }
    // A marker unlike any real value: with an empty default, a missing key could not be told from
    // one that is present but empty.
    const std::string Absent = "\x01";
    for (const auto& Key : RootKeys)
        if (Ini.ReadString(Key.Section, Key.Name, Absent) != Absent)
            IgnoredKeys.push_back(std::string("[") + Key.Section + "] " + Key.Name);
    SystemFileProblem = Unusable(SystemFileName);
    if (SystemFileProblem.empty()) {
        LoadOptionKeys<TSysOption>(TIniFile(SystemFileName), *this, RootKeys);
        return;
    }
    // Fail closed: a deleted or unreadable file must not open the door to everyone, nor send a
    // ledger desk back to a stale Client.mdb.
    LoadOptionKeys<TSysOption>(TIniFile(""), *this, RootKeys);
    AllowedHosts = LocalHostsOnly;
    // SharedLedger came from FileName above, so it is known even when the system file is not
    // usable.
    if (SharedLedger)
        LedgerUnreadable = "the ledger is named in " + SystemFileName +
                           ", which cannot be read: " + SystemFileProblem;
}

// Keys go out in table order, so when one throws, those before it may already be written.
void TSysOption::Save() const {
    TIniFile Ini(FileName);
    SaveOptionKeys<TSysOption>(Ini, *this, Keys);
}
