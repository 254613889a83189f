/*
 * Lists the settings that can be edited for an interface kind, checks new values, reads the
 * present ones and saves those that changed; root's settings are only listed. The list from
 * EditableSystemSettings drives both reading and saving, so a key outside it is neither returned
 * nor written. A setting added there also needs a rule in CheckSystemSetting and an entry in
 * ReadSystemSettings. Saving changes the file and not the TSysOption, which supplies the file name
 * and the values for keys the file lacks.
 */
#include "config/SystemSettings.h"

#include "config/SysOptionUnit.h"
#include "platform/AnsiText.h"
#include "platform/IniFile.h"
#include "platform/TcpClient.h"

#include <stdexcept>

namespace {

// The kind's port: its key in the file and its field.
struct TPort {
    const char* Key;
    // A pointer to member, bound to no object until it is applied as Options.*Field.
    int TSysOption::*Field;
};
// A kind without a case of its own gets the door-lock port. Each key returned here ends in
// "PortNo", which IsPortKey relies on.
TPort PortFor(TInterfaceKind Kind) {
    switch (Kind) {
    case TInterfaceKind::Police:
        return {"PolicePortNo", &TSysOption::PolicePortNo};
    case TInterfaceKind::Member:
        return {"MemberPortNo", &TSysOption::MemberPortNo};
    case TInterfaceKind::Hand:
        return {"HandPortNo", &TSysOption::HandPortNo};
    default:
        return {"DoorlockPortNo", &TSysOption::DoorlockPortNo};
    }
}

// The size test also keeps the subtraction from wrapping on short keys. KeyLinkPort and StatusPort
// do not match; they are named separately because they may be 0.
bool IsPortKey(const std::string& Key) {
    return Key.size() > 6 && Key.compare(Key.size() - 6, 6, "PortNo") == 0;
}

// Why Value is no integer from Low to High, or empty.
std::string Range(const std::string& Value, int Low, int High, const char* What) {
    int Number = 0;
    // Both bounds are allowed: for 1 to 65535, "65535" passes and "65536" gives the message.
    if (!TryStrToInt(Value, Number) || Number < Low || Number > High)
        return std::string(What) + "须为 " + std::to_string(Low) + " 到 " + std::to_string(High) +
               " 的整数";
    return {};
}

} // namespace

std::vector<TSystemSetting> EditableSystemSettings(TInterfaceKind Kind) {
    // Key points to a string literal, so it stays valid after the temporary TPort is gone.
    std::vector<TSystemSetting> Shown{
        {"SysOption", PortFor(Kind).Key, "接口端口", "PMS 连接的端口，1 到 65535"}};
    // The other kinds have their port as the one editable setting.
    if (Kind != TInterfaceKind::DoorLock)
        return Shown;
    Shown.insert(
        Shown.end(),
        {{"SysOption", "KeyLinkPort", "钥匙接口端口", "PMS 连接本机的钥匙接口端口；0：不开"},
         {"SysOption", "KeyLinkConnect", "钥匙接口连接",
          "PMS 监听时本机连接的 主机:端口（如 192.168.1.20:5010）；空：不连接"},
         {"SysOption", "KeyLinkEncoding", "钥匙接口编码", "UTF-8 或 GBK 等代码页"},
         {"SysOption", "StatusPort", "状态页端口", "信息部的状态页端口；0：不开"},
         {"DoorlockOption", "DeskName", "前台名称", "记录中本前台的名字；空：计算机名"},
         {"DoorlockOption", "RecordRetentionDays", "记录保留天数",
          "退房多少天后删去客人姓名；0：一直保留"},
         {"DoorlockOption", "EncoderTimeoutSeconds", "发卡器等待秒数",
          "请求等发卡器最多多少秒；0：一直等"}});
    return Shown;
}

std::string CheckSystemSetting(const std::string& Key, const std::string& Value) {
    // Unlike the optional settings below, the kind's own port has no exemption for an empty value,
    // and 0 is out of range.
    if (IsPortKey(Key))
        return Range(Value, 1, 65535, "端口");
    if (Key == "KeyLinkPort" || Key == "StatusPort")
        return Value.empty() ? std::string() : Range(Value, 0, 65535, "端口");
    if (Key == "KeyLinkConnect") {
        // Host and Port only receive the parts; what counts here is whether the split succeeds.
        std::string Host;
        int Port = 0;
        if (!Value.empty() && !SplitHostPort(Value, Host, Port))
            return "须为 主机:端口（如 192.168.1.20:5010 或 [fe80::1]:5010），或空";
        return {};
    }
    if (Key == "KeyLinkEncoding") {
        if (Value.empty())
            return {};
        // Constructing the code page is the test; the object is dropped at once and an exception
        // becomes the message.
        try {
            AnsiText::TCodePage Known(Value);
        } catch (const std::exception&) {
            return "系统不认识编码 " + Value;
        }
        return {};
    }
    // Counts bytes, not characters: in UTF-8, 21 Chinese characters of three bytes each (63) fit
    // and 22 (66) do not.
    if (Key == "DeskName")
        return Value.size() > 64 ? "前台名称最多 64 个字节" : std::string();
    if (Key == "RecordRetentionDays")
        return Value.empty() ? std::string() : Range(Value, 0, 36500, "天数");
    if (Key == "EncoderTimeoutSeconds")
        return Value.empty() ? std::string() : Range(Value, 0, 3600, "秒数");
    // Reached by a key with no rule above, so a listed setting without a rule can never be saved.
    return "不是可在此修改的设置";
}

std::map<std::string, std::string> ReadSystemSettings(const TSysOption& Options,
                                                      TInterfaceKind Kind) {
    // Must hold every key EditableSystemSettings can list for the kind, or Now.at below throws
    // std::out_of_range.
    const std::map<std::string, std::string> Now{
        {PortFor(Kind).Key, std::to_string(Options.*PortFor(Kind).Field)},
        {"KeyLinkPort", std::to_string(Options.KeyLinkPort)},
        {"KeyLinkConnect", Options.KeyLinkConnect},
        {"KeyLinkEncoding", Options.KeyLinkEncoding},
        {"StatusPort", std::to_string(Options.StatusPort)},
        {"DeskName", Options.DeskName},
        {"RecordRetentionDays", std::to_string(Options.RecordRetentionDays)},
        {"EncoderTimeoutSeconds", std::to_string(Options.EncoderTimeoutSeconds)},
    };
    const TIniFile Ini(Options.FileName);
    std::map<std::string, std::string> Values;
    // The file's text is returned unchecked, so a bad value set by hand is shown as it stands.
    for (const auto& Setting : EditableSystemSettings(Kind))
        Values[Setting.Key] = Ini.ReadString(Setting.Section, Setting.Key, Now.at(Setting.Key));
    return Values;
}

void SaveSystemSettings(const TSysOption& Options, TInterfaceKind Kind,
                        const std::map<std::string, std::string>& Values) {
    const auto Settings = EditableSystemSettings(Kind);
    std::map<std::string, std::string> Ports; // port → the setting that has it
    // This pass only checks; writing starts after it, so a refused value leaves the file as it
    // was. Walking Settings rather than Values means that keys not editable for this kind are
    // passed over silently.
    for (const auto& Setting : Settings) {
        const auto Given = Values.find(Setting.Key);
        if (Given == Values.end())
            continue;
        // Unchanged values are checked too: a bad one already in the file stops the save if it is
        // among Values.
        if (const std::string Why = CheckSystemSetting(Setting.Key, Given->second); !Why.empty())
            throw std::invalid_argument(std::string(Setting.Label) + " (" + Setting.Key + ")：" +
                                        Why);
        int Port = 0;
        const std::string Key = Setting.Key;
        // Port 0 means switched off, so two settings at 0 do not clash.
        if ((IsPortKey(Key) || Key == "KeyLinkPort" || Key == "StatusPort") &&
            TryStrToInt(Given->second, Port) && Port > 0) {
            // emplace keeps an existing entry, so on a clash Taken is the setting listed first:
            // with 8886 given for both DoorlockPortNo and KeyLinkPort, KeyLinkPort is refused and
            // the message names the door-lock port's label.
            const auto [Taken, New] = Ports.emplace(std::to_string(Port), Setting.Label);
            if (!New)
                throw std::invalid_argument(std::string(Setting.Label) + " (" + Setting.Key +
                                            ")：端口 " + std::to_string(Port) + " 已用作" +
                                            Taken->second);
        }
    }
    const auto Before = ReadSystemSettings(Options, Kind);
    TIniFile Ini(Options.FileName);
    for (const auto& Setting : Settings) {
        const auto Given = Values.find(Setting.Key);
        // Compared as text. A key the file lacks is not added when the given value equals the one
        // in Options.
        if (Given == Values.end() || Before.at(Setting.Key) == Given->second)
            continue;
        // Settings earlier in the list may already be written when this throws.
        if (!Ini.WriteString(Setting.Section, Setting.Key, Given->second))
            throw std::runtime_error("无法写入 " + Options.FileName + "（[" + Setting.Section +
                                     "] " + Setting.Key + "）");
    }
}

std::vector<TShownSetting> FixedSystemSettings(const TSysOption& Options) {
    const std::string File = Options.RootKeysFile();
    // A copy, so the masking below leaves Options with the full connection string.
    std::string Store = Options.RoomStore;
    // A password written into the connection string stays off the screen.
    for (const char* Secret : {"password=", "password ="})
        for (size_t At = Store.find(Secret); At != std::string::npos; At = Store.find(Secret, At)) {
            const size_t Start = At + std::string(Secret).size();
            size_t End = Store.find(' ', Start);
            if (End == std::string::npos)
                End = Store.size();
            Store.replace(Start, End - Start, "******");
            At = Start;
        }
    if (const size_t Scheme = Store.find("://"); Scheme != std::string::npos)
        if (const size_t At = Store.find('@', Scheme); At != std::string::npos)
            if (const size_t Colon = Store.find(':', Scheme + 3); Colon < At)
                Store.replace(Colon + 1, At - Colon - 1, "******");
    return {{"AllowedHosts", Options.AllowedHosts, File},
            {"MonitorHosts", Options.MonitorHosts, File},
            {"ListenAddress", Options.ListenAddress, File},
            {"MaxConnectionsPerHost", std::to_string(Options.MaxConnectionsPerHost), File},
            {"MaxConnections", std::to_string(Options.MaxConnections), File},
            {"RoomStore", Store, File}};
}
