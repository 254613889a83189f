#pragma once

#include "platform/InstallLayout.h"

#include <string>
#include <vector>

// Program-wide settings from Option.ini: the ports of the interface kinds, the log switch, the
// administrator password and the door-lock kind's timing and record switches.
class TSysOption {
public:
    explicit TSysOption(std::string FileName = {});

    int DoorlockPortNo = 8886;
    int HandPortNo = 8886;
    bool UseNativeDoorlockDb = false;
    bool SaveDoorlockRecord = false;
    int PolicePortNo = 8885;
    int MemberPortNo = 8883;
    int ScanPortNo = 8881;
    std::string FileName;
    // The stored form: an Argon2id line, or a plain password from an older file; empty while no
    // password has been set.
    std::string Password;
    int DelayMinutes = 0;
    int DelayMinutes2 = 0;
    bool WriteLog = true;
    bool AutoReadDoorCard = false;
    std::string PmsServer = "127.0.0.1";
    int PmsServerPort = 9873;
    // Who may connect, where to listen and how many connections at once; read, never written.
    std::string AllowedHosts;
    // Hosts that may send the door-lock port Status requests and nothing else (monitoring).
    std::string MonitorHosts;
    std::string ListenAddress;
    int MaxConnectionsPerHost = 64;
    int MaxConnections = 16384;
    // [DoorlockOption] RoomStore: the shared ledger's libpq connection string; empty: Client.mdb.
    std::string RoomStore;
    // [DoorlockOption] DeskName: this desk's name in the shared ledger's records; empty: the host
    // name.
    std::string DeskName;
    // [DoorlockOption] EncoderTimeoutSeconds: the longest a request waits for the encoder; 0: no
    // limit.
    int EncoderTimeoutSeconds = 0;
    // [DoorlockOption] SharedLedger: setup moved this desk onto a ledger named in the system file.
    bool SharedLedger = false;
    // [DoorlockOption] RecordRetentionDays: guest names and registration ids of stays that ended
    // longer ago are let go (Client.mdb, this desk's outbox), and older day logs deleted; 0: kept.
    int RecordRetentionDays = 0;
    // [SysOption] KeyLinkPort: the key link's port (records of the PMS industry's hotel
    // interface: KR, KD, KA); 0: no key link.
    int KeyLinkPort = 0;
    // [SysOption] StatusPort: hotel IT's read-only status page, metrics and health check (the
    // hotel link's, or a desk's own); 0: none.
    int StatusPort = 0;
    // [SysOption] KeyLinkConnect: HOST:PORT of a PMS whose interface listens: this side connects
    // and serves the key link there (empty: none).
    std::string KeyLinkConnect;
    // [SysOption] KeyLinkAnswerSeconds: how long the key link waits for the encoder on each key
    // before it answers RY (a PMS waits only so long); the late write is kept.
    int KeyLinkAnswerSeconds = 25;
    // [SysOption] KeyLinkEncoding: the link's text, UTF-8 or a code page iconv knows ("GBK",
    // "CP1252"); KeyLinkLanguage: the answers' CT in "zh" (Chinese) or "en" (English).
    std::string KeyLinkEncoding = "UTF-8", KeyLinkLanguage = "zh";
    // [DoorlockOption] for the key link: this desk's encoder number, the check-in and check-out
    // times of a key's stay ("hh:mm"), and how long a further key waits for the next card.
    int EncoderNo = 1;
    std::string CheckInTime = "14:00", CheckOutTime = "12:00";
    int NextKeySeconds = 30;
    // [DoorlockOption] OneShotMinutes: how long a one-shot key (KT O) opens its room after it
    // was made.
    int OneShotMinutes = 60;

    // An installed build's root-owned settings file (empty in a build tree, where Option.ini holds
    // everything). What decides who may connect and which ledger (and so which code and files)
    // is used — AllowedHosts, ListenAddress, the connection caps, RoomStore — is read there alone:
    // the operators' group may write Option.ini. Such keys found in Option.ini are ignored and
    // listed in IgnoredKeys. A system file that is missing, unreadable or that anyone but root
    // may change is not read (SystemFileProblem says why): only this computer may connect, and a
    // desk set up for a ledger has none (LedgerUnreadable says why) rather than Client.mdb.
    std::string SystemFileName = InstallLayout::SystemFile();
    std::vector<std::string> IgnoredKeys;
    std::string SystemFileProblem;
    std::string LedgerUnreadable;

    // The file AllowedHosts and the other root keys are read from.
    const std::string& RootKeysFile() const {
        return SystemFileName.empty() ? FileName : SystemFileName;
    }

    // A missing file or key gives the default.
    void Load();
    // Writes every key; throws, naming the file, at the first key that cannot be written.
    void Save() const;
};

// What a new installation allows: this computer only, until the hotel names its PMS.
extern const char* const LocalHostsOnly;

// The program's one instance, created at start-up and never freed.
extern TSysOption* SysOption;
