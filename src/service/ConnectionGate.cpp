/*
 * Decides which peers a TCP server may accept and logs those turned away. The constructor parses
 * the host lists once and says in the log what they amount to; Rules then hands the server
 * callbacks that lead back into Allows and Refused. The ranges and limits stay as the constructor
 * set them and are read without a lock, while the map that keeps the log quiet changes with
 * refusals and is guarded by Mutex.
 */
#include "service/ConnectionGate.h"

#include "platform/InstallLayout.h"

#include "config/LogFileUnit.h"
#include "config/SysOptionUnit.h"

#include <algorithm>
#include <utility>

namespace {

constexpr auto QuietTime = std::chrono::minutes(1);
// Addresses remembered for the once-a-minute rule; beyond this a scanner of many addresses is
// counted under one entry so memory stays bounded.
constexpr size_t MaxRemembered = 4096;
const TIpAddress OtherAddresses{true, {}};

std::string ReasonText(TRefusal Why, size_t MaxPerHost) {
    switch (Why) {
    case TRefusal::NotAllowed: {
        // Where the list is read: an installed system reads root's file, not Option.ini.
        const std::string SystemFile = InstallLayout::SystemFile();
        return "该地址不在 [SysOption] AllowedHosts 中（" +
               (SystemFile.empty() ? std::string("Option.ini") : SystemFile) + "）";
    }
    case TRefusal::HostLimit:
        return "该主机的连接数已达 [SysOption] MaxConnectionsPerHost (" +
               std::to_string(MaxPerHost) + ")";
    case TRefusal::TotalLimit:
        return "连接总数已达 [SysOption] MaxConnections";
    case TRefusal::NoThread:
        return "无法为该连接创建线程";
    case TRefusal::IdleClosed:
        return "该主机的连接数已达 [SysOption] MaxConnectionsPerHost (" +
               std::to_string(MaxPerHost) + ")，新连接取代了其中空闲最久的一个";
    }
    return {};
}

} // namespace

TAllowList TAllowList::Parse(std::string_view Text) {
    TAllowList List;
    // Empty text is Blank as well, since all_of holds for an empty range. A lone "," is not: the
    // comma separates entries but is no blank.
    List.Blank = std::all_of(Text.begin(), Text.end(), [](char C) {
        return C == ' ' || C == '\t' || C == '\r' || C == '\n';
    });
    const auto Separator = [](char C) {
        return C == ',' || C == ' ' || C == '\t' || C == '\r' || C == '\n' || C == ';';
    };
    size_t At = 0;
    while (At < Text.size()) {
        if (Separator(Text[At])) {
            ++At;
            continue;
        }
        size_t End = At;
        while (End < Text.size() && !Separator(Text[End]))
            ++End;
        const std::string_view Entry = Text.substr(At, End - At);
        if (const auto Range = TIpRange::Parse(Entry))
            List.Ranges.push_back(*Range);
        else
            List.Unreadable.emplace_back(Entry);
        At = End;
    }
    return List;
}

// A negative limit is raised to 0 before the cast; -1 cast straight to size_t would become the
// largest limit there is.
TConnectionGate::TConnectionGate(const TSysOption& Options, TLogFile& ALog, bool TakesMonitors,
                                 TClock ANow)
    : Log(ALog), Now(std::move(ANow)),
      MaxConnections(static_cast<size_t>(std::max(Options.MaxConnections, 0))),
      MaxPerHost(static_cast<size_t>(std::max(Options.MaxConnectionsPerHost, 0))) {
    TAllowList List = TAllowList::Parse(Options.AllowedHosts);
    for (const auto& Entry : List.Unreadable)
        ALog.Write("[SysOption] AllowedHosts 中的 \"" + Entry +
                   "\" 不是 IP 地址或 CIDR 网段，已忽略。");
    if (List.Blank) {
        Everyone = true;
        ALog.Write("警告：未设置 [SysOption] AllowedHosts，任何主机都可以连接本接口并制作门卡；"
                   "请在 " +
                   Options.RootKeysFile() + " 中列出 PMS 的地址（velahostra-setup --allow）。");
    } else if (List.Ranges.empty()) {
        // Separators alone ("," or ";") are a list with nothing in it, not an open door.
        ALog.Write("[SysOption] AllowedHosts 中没有可识别的地址，所有连接都将被拒绝；"
                   "请改正该设置后重新启动程序。");
    }
    Allowed = std::move(List.Ranges);
    // Without monitors the list stays empty, so MonitorOnly is false for every peer of this port.
    if (!TakesMonitors)
        return;
    TAllowList Watching = TAllowList::Parse(Options.MonitorHosts);
    for (const auto& Entry : Watching.Unreadable)
        ALog.Write("[SysOption] MonitorHosts 中的 \"" + Entry +
                   "\" 不是 IP 地址或 CIDR 网段，已忽略。");
    Monitors = std::move(Watching.Ranges);
}

TAdmission TConnectionGate::Rules() {
    TAdmission Rules;
    if (!Everyone)
        Rules.Allow = [this](const TIpAddress& Peer) { return Allows(Peer); };
    Rules.MaxConnections = MaxConnections;
    Rules.MaxPerHost = MaxPerHost;
    Rules.Refused = [this](const TIpAddress& Peer, TRefusal Why) { Refused(Peer, Why); };
    return Rules;
}

namespace {

bool InAny(const std::vector<TIpRange>& Ranges, const TIpAddress& Peer) {
    return std::any_of(Ranges.begin(), Ranges.end(),
                       [&](const TIpRange& Range) { return Range.Contains(Peer); });
}

} // namespace

bool TConnectionGate::Allows(const TIpAddress& Peer) const {
    return Everyone || InAny(Allowed, Peer) || InAny(Monitors, Peer);
}

// A host in both lists counts as allowed, and with a blank AllowedHosts nobody is limited to the
// status.
bool TConnectionGate::MonitorOnly(const TIpAddress& Peer) const {
    return !Everyone && !InAny(Allowed, Peer) && InAny(Monitors, Peer);
}

void TConnectionGate::Refused(const TIpAddress& Peer, TRefusal Why) {
    const auto Time = Now();
    size_t Since = 0;
    {
        std::lock_guard Lock(Mutex);
        // A peer that already has an entry never finds the map full. The test runs twice: first to
        // drop entries that have been quiet for a minute, then to see whether that made room or
        // the peer must share OtherAddresses.
        const auto Full = [&] { return Recent.size() >= MaxRemembered && !Recent.contains(Peer); };
        if (Full())
            std::erase_if(
                Recent, [&](const auto& Entry) { return Time - Entry.second.Logged >= QuietTime; });
        const auto [It, New] = Recent.try_emplace(Full() ? OtherAddresses : Peer);
        TQuiet& Quiet = It->second;
        // Refusals of one peer at 0, 10, 50 and 70 s give a line at 0, two counted in silence, and
        // a line at 70 that mentions those 2. New is tested because a fresh entry's Logged is the
        // clock's epoch, which need not lie a minute back.
        if (!New && Time - Quiet.Logged < QuietTime) {
            ++Quiet.Since;
            return;
        }
        Since = std::exchange(Quiet.Since, 0);
        Quiet.Logged = Time;
    }
    // Built and written after the lock is released, so a slow log does not hold up other refusals.
    std::string Line = (Why == TRefusal::IdleClosed ? "关闭来自 " : "拒绝来自 ") + Peer.ToString() +
                       " 的连接：" + ReasonText(Why, MaxPerHost);
    if (Since > 0)
        Line += "（此前一分钟内另有 " + std::to_string(Since) + " 次连接被拒绝，未逐条记录）";
    Log.Write(Line);
}
