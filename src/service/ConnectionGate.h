#pragma once

#include "platform/IpAddress.h"
#include "platform/TcpServer.h"

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

class TLogFile;
class TSysOption;

// The hosts of [SysOption] AllowedHosts: addresses and CIDR ranges separated by commas or blanks.
struct TAllowList {
    std::vector<TIpRange> Ranges;
    std::vector<std::string> Unreadable; // entries that are neither, in the order written
    bool Blank = true;                   // the text holds nothing but blanks: no list at all

    static TAllowList Parse(std::string_view Text);
};

// Who may connect to the interface and how many at once, from the system options; refusals are
// logged at most once a minute per address, the next line carrying the count refused meanwhile.
class TConnectionGate {
public:
    using TClock = std::function<std::chrono::steady_clock::time_point()>;

    // Logs how the settings open the interface: to everyone, unreadable entries, to no one.
    // Monitors: the port takes [SysOption] MonitorHosts too (the door-lock port), for Status alone.
    TConnectionGate(const TSysOption& Options, TLogFile& Log, bool Monitors = false,
                    TClock Now = &std::chrono::steady_clock::now);

    // The rules for the server; they refer to this gate, which must outlive the server.
    TAdmission Rules();
    bool Allows(const TIpAddress& Peer) const;
    // A host of MonitorHosts that is not in AllowedHosts: it may ask for the status alone.
    bool MonitorOnly(const TIpAddress& Peer) const;
    void Refused(const TIpAddress& Peer, TRefusal Why);

private:
    struct TQuiet {
        std::chrono::steady_clock::time_point Logged;
        size_t Since = 0; // refusals not logged since then
    };

    TLogFile& Log;
    TClock Now;
    bool Everyone = false;
    std::vector<TIpRange> Allowed;
    std::vector<TIpRange> Monitors;
    size_t MaxConnections;
    size_t MaxPerHost;

    std::mutex Mutex;
    std::map<TIpAddress, TQuiet> Recent;
};
