#include "config/SysOptionUnit.h"

#include "config/OptionKeys.h"

#include <array>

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
    TKey{"SysOption", "AllowedHosts", &TSysOption::AllowedHosts},
    TKey{"SysOption", "ListenAddress", &TSysOption::ListenAddress},
    TKey{"SysOption", "MaxConnectionsPerHost", &TSysOption::MaxConnectionsPerHost},
    TKey{"SysOption", "MaxConnections", &TSysOption::MaxConnections},
    TKey{"DoorlockOption", "RoomStore", &TSysOption::RoomStore},
    TKey{"DoorlockOption", "DeskName", &TSysOption::DeskName},
    TKey{"DoorlockOption", "EncoderTimeoutSeconds", &TSysOption::EncoderTimeoutSeconds},
};

} // namespace

TSysOption::TSysOption(std::string FileName) : FileName(std::move(FileName)) {}

void TSysOption::Load() {
    const TIniFile Ini(FileName);
    LoadOptionKeys<TSysOption>(Ini, *this, Keys);
    LoadOptionKeys<TSysOption>(Ini, *this, ReadOnlyKeys);
}

void TSysOption::Save() const {
    TIniFile Ini(FileName);
    SaveOptionKeys<TSysOption>(Ini, *this, Keys);
}
