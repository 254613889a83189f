#include "config/SysOptionUnit.h"

#include "config/OptionKeys.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>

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
};

// The same, and root's alone in an installed build: who may connect, and the ledger.
const std::array RootKeys{
    TKey{"SysOption", "AllowedHosts", &TSysOption::AllowedHosts},
    TKey{"SysOption", "ListenAddress", &TSysOption::ListenAddress},
    TKey{"SysOption", "MaxConnectionsPerHost", &TSysOption::MaxConnectionsPerHost},
    TKey{"SysOption", "MaxConnections", &TSysOption::MaxConnections},
    TKey{"DoorlockOption", "RoomStore", &TSysOption::RoomStore},
};

// Why a file that others than root may change cannot say what root decides, or empty.
std::string Untrusted(const std::string& Path) {
    for (const std::string& Part : {Path, Path.substr(0, Path.rfind('/'))}) {
        struct stat Info {};
        if (::lstat(Part.c_str(), &Info) != 0)
            return Part + ": " + std::strerror(errno);
        if (Info.st_uid != 0 || (Info.st_mode & (S_IWGRP | S_IWOTH)) != 0 || S_ISLNK(Info.st_mode))
            return Part + " may be changed by others than root (owner " +
                   std::to_string(Info.st_uid) + ", mode " + std::to_string(Info.st_mode & 07777) +
                   ")";
    }
    return {};
}

} // namespace

const char* const LocalHostsOnly = "127.0.0.1, ::1";

TSysOption::TSysOption(std::string AFileName) : FileName(std::move(AFileName)) {}

void TSysOption::Load() {
    const TIniFile Ini(FileName);
    LoadOptionKeys<TSysOption>(Ini, *this, Keys);
    LoadOptionKeys<TSysOption>(Ini, *this, ReadOnlyKeys);
    IgnoredKeys.clear();
    SystemFileProblem.clear();
    if (SystemFileName.empty()) {
        LoadOptionKeys<TSysOption>(Ini, *this, RootKeys);
        return;
    }
    const std::string Absent = "\x01";
    for (const auto& Key : RootKeys)
        if (Ini.ReadString(Key.Section, Key.Name, Absent) != Absent)
            IgnoredKeys.push_back(std::string("[") + Key.Section + "] " + Key.Name);
    struct stat Info {};
    if (::lstat(SystemFileName.c_str(), &Info) != 0) {
        LoadOptionKeys<TSysOption>(TIniFile(""), *this, RootKeys); // defaults
        return;
    }
    SystemFileProblem = Untrusted(SystemFileName);
    if (SystemFileProblem.empty()) {
        LoadOptionKeys<TSysOption>(TIniFile(SystemFileName), *this, RootKeys);
        return;
    }
    LoadOptionKeys<TSysOption>(TIniFile(""), *this, RootKeys);
    AllowedHosts = LocalHostsOnly; // fail closed
}

void TSysOption::Save() const {
    TIniFile Ini(FileName);
    SaveOptionKeys<TSysOption>(Ini, *this, Keys);
}
