// velahostra-setup DIR [--reset-password] [--allow LIST] [--room-store CONNINFO] [--desk NAME]
//                       [--insecure-network]
// velahostra-setup DIR --dead-letters [--retry N | --discard N]
// velahostra-setup --prepare-ledger ADMIN_CONNINFO --desk NAME [--desk NAME ...]
//                  [--passfile-dir DIR] [--time-zone ZONE] [--drop-desk NAME]
// Provisions a program directory: creates Client.mdb when it is missing, writes the hosts that may
// connect, moves the desk onto the hotel's shared room ledger, and sets the initial
// administrator password in Option.ini.

#include "config/AdminPassword.h"
#include "config/SysOptionUnit.h"
#include "platform/IniFile.h"
#include "platform/InstallLayout.h"
#include "platform/Privileges.h"
#include "platform/ProcessLimits.h"
#include "platform/ProgramDir.h"
#include "service/ConnectionGate.h"
#include "store/RecordStore.h"
#include "store/ledger/PgConnInfo.h"
#include "store/ledger/PgRecordStore.h"
#include "store/local/ClientDatabase.h"
#include "store/outbox/LedgerOutbox.h"
#include "store/provision/LedgerProvisioning.h"
#include "store/provision/SharedLedger.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <iostream>
#include <iterator>
#include <optional>
#include <pwd.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

int Usage() {
    std::cerr
        << "usage: velahostra-setup DIR [--reset-password] [--allow|--allow-only LIST] "
           "[--monitor LIST] "
           "[--room-store CONNINFO] [--desk NAME] [--insecure-network]\n"
           "  Creates DIR/Client.mdb when it is missing and sets the administrator\n"
           "  password in DIR/Option.ini (asked twice on a terminal, else one line read\n"
           "  from standard input). An existing password is kept unless --reset-password.\n"
           "  --allow LIST writes [SysOption] AllowedHosts: this computer (127.0.0.1, ::1)\n"
           "  and the addresses and CIDR ranges that may connect, e.g.\n"
           "  \"10.0.0.5, 10.0.1.0/24\"; --allow-only LIST writes LIST alone.\n"
           "  --monitor LIST writes [SysOption] MonitorHosts: monitoring hosts that may ask\n"
           "  the door-lock port for its status and nothing else.\n"
           "  --room-store CONNINFO puts the room ledger and issue records on the hotel's\n"
           "  PostgreSQL server (a libpq connection string without password; passwords go\n"
           "  in ~/.pgpass, PGPASSFILE, a passfile= or a service file; the installed\n"
           "  service reads PGPASSFILE=/etc/velahostra/pgpass, and setup run as root uses\n"
           "  that file too): checks the connection, creates\n"
           "  the tables when missing, writes [DoorlockOption] RoomStore and copies this\n"
           "  directory's Client.mdb into the ledger (once).\n"
           "  A ledger on another computer needs sslmode=verify-full and sslrootcert=FILE,\n"
           "  unless --insecure-network accepts that anyone on the network may play it.\n"
           "  In an installed system AllowedHosts, MonitorHosts and RoomStore go to its\n"
           "  root-owned\n"
           "  /etc/velahostra/velahostra.ini (run as root); elsewhere to DIR/Option.ini.\n"
           "  --desk NAME writes [DoorlockOption] DeskName: this desk's name in the\n"
           "  ledger's issue records (default: the host name), so that two desks on one\n"
           "  computer differ.\n"
           "velahostra-setup --prepare-ledger ADMIN_CONNINFO --desk NAME [--desk NAME ...]\n"
           "                 [--passfile-dir DIR] [--time-zone ZONE] [--retention-days N]\n"
           "                 [--drop-desk NAME] [--room-map FILE]\n"
           "  Run by hotel IT with an administrator's connection (a superuser): gives the\n"
           "  ledger's tables to a role that cannot log in, applies every pending schema\n"
           "  change and the server's rules, and makes one login role per desk with a new\n"
           "  password, written as a .pgpass line to DIR/NAME.pgpass (mode 0600; default\n"
           "  DIR: here). Prints NAME<TAB>CONNINFO, the desk's --room-store string.\n"
           "  --room-map FILE replaces the ledger's room map (as DIR --room-map does for\n"
           "  Client.mdb); desks only read it.\n"
           "  --retention-days N: guests' names and registration ids go N days after the\n"
           "  stay ended (0: kept; default: as the ledger has it), applied by the desks.\n"
           "  --time-zone ZONE: the hotel's zone for the room-time rule (default: the\n"
           "  server's). --drop-desk NAME: that desk's role can no longer log in.\n"
           "  A desk then: velahostra-setup DIR --room-store CONNINFO --desk NAME\n"
           "  --password-file NAME.pgpass (as root the line goes to /etc/velahostra/pgpass\n"
           "  for the service, else to ~/.pgpass).\n"
           "velahostra-setup DIR --dead-letters [--retry N | --discard N]\n"
           "  Lists what the shared ledger refused for good from DIR/LedgerOutbox.db (a\n"
           "  record it cannot take: the server's words say why); --retry N puts entry N\n"
           "  back at the end of the queue (once the ledger is mended), --discard N drops\n"
           "  it.\n"
           "velahostra-setup DIR --room-map FILE\n"
           "  Replaces the room map of DIR/Client.mdb (lines \"PMS room,building,floor,room\",\n"
           "  UTF-8, a header line allowed): the key link makes keys by the PMS's rooms. A\n"
           "  line that cannot be used is named with its number and nothing changes.\n"
           "velahostra-setup DIR --upgrade-store\n"
           "  Adds to an existing DIR/Client.mdb the columns and indexes this version uses\n"
           "  (the package's upgrade runs it); removes nothing.\n"
           "velahostra-setup DIR --outbox-count\n"
           "  Prints how many entries DIR/LedgerOutbox.db holds (waiting or refused): cards\n"
           "  the ledger has not got (the package's purge asks before it deletes).\n";
    return 2;
}

// --upgrade-store: adds what this version uses (columns, indexes) to an existing Client.mdb;
// removes nothing.
int UpgradeStore(const std::string& Dir) {
    const std::string Database = Dir + "Client.mdb";
    if (!std::filesystem::exists(Database)) {
        std::cout << "No " << Database << " to upgrade.\n";
        return 0;
    }
    if (const std::string Error = UpgradeClientDatabase(Database); !Error.empty()) {
        std::cerr << "velahostra-setup: " << Error << "\n";
        return 1;
    }
    std::cout << "Upgraded " << Database << " (nothing removed)\n";
    return 0;
}

// --room-map FILE: the PMS's rooms and the lock's numbers, replacing the whole map of Client.mdb;
// a file with a refused line changes nothing.
int LoadRoomMapFile(const std::string& Dir, const std::string& Text) {
    const TRoomMapFile File = ReadRoomMap(Text);
    if (!File.Problems.empty()) {
        for (const auto& Problem : File.Problems)
            std::cerr << "velahostra-setup: room map " << Problem << "\n";
        std::cerr << "velahostra-setup: the room map was not loaded; nothing was changed.\n";
        return 1;
    }
    const std::string Database = Dir + "Client.mdb";
    if (const std::string Error = CreateClientDatabase(Database); !Error.empty()) {
        std::cerr << "velahostra-setup: " << Error << "\n";
        return 1;
    }
    if (const std::string Error = LoadRoomMap(Database, File.Rooms); !Error.empty()) {
        std::cerr << "velahostra-setup: " << Error << "\n";
        return 1;
    }
    std::cout << "Room map: " << File.Rooms.size() << " rooms in " << Database << "\n";
    // The key link's safe repeats, CardInfo and shared starts need both record switches.
    TIniFile Ini(Dir + "Option.ini");
    if (!Ini.WriteString("DoorlockOption", "UseNativeDoorlockDb", "1") ||
        !Ini.WriteString("DoorlockOption", "SaveDoorlockRecord", "1")) {
        std::cerr << "velahostra-setup: cannot write the record switches to " << Ini.FileName()
                  << "; set UseNativeDoorlockDb=1 and SaveDoorlockRecord=1 there by hand.\n";
        return 1;
    }
    std::cout << "UseNativeDoorlockDb=1 and SaveDoorlockRecord=1 written to " << Ini.FileName()
              << ": the key link's keys share their stay's start and are kept in the records\n";
    return 0;
}

// --outbox-count: the entries the ledger has not taken, waiting or refused; 0 without an outbox.
int OutboxCount(const std::string& Dir) {
    if (!std::filesystem::exists(Dir + "LedgerOutbox.db")) {
        std::cout << "0\n";
        return 0;
    }
    try {
        TLedgerOutbox Outbox(Dir + "LedgerOutbox.db");
        const std::int64_t Waiting = Outbox.Count(); // throws when the file cannot be read
        std::cout << Waiting + Outbox.Refusals() << "\n";
        return 0;
    } catch (const std::exception& Error) {
        std::cerr << "velahostra-setup: " << Error.what() << "\n";
        return 1;
    }
}

// --dead-letters: lists the outbox's dead letters, or acts on one.
int DeadLetters(const std::string& Dir, const std::string& Action, std::int64_t Seq) {
    if (!std::filesystem::exists(Dir + "LedgerOutbox.db")) {
        std::cout << "No outbox in " << Dir << ": nothing was refused.\n";
        return 0;
    }
    try {
        TLedgerOutbox Outbox(Dir + "LedgerOutbox.db");
        if (Action == "--retry" || Action == "--discard") {
            const bool Done = Action == "--retry" ? Outbox.Retry(Seq) : Outbox.Discard(Seq);
            if (!Done) {
                std::cerr << "velahostra-setup: no refused entry " << Seq
                          << "; --dead-letters lists them.\n";
                return 1;
            }
            std::cout << (Action == "--retry"
                              ? "Entry " + std::to_string(Seq) + " waits for the ledger again\n"
                              : "Entry " + std::to_string(Seq) + " dropped\n");
            return 0;
        }
        const auto Letters = Outbox.DeadLetters();
        if (Letters.empty())
            std::cout << "Nothing was refused.\n";
        for (const auto& Letter : Letters)
            std::cout << Letter.Seq << "\t" << Letter.RefusedAt.substr(0, 19) << "\t"
                      << (Letter.Kind == TLedgerOutbox::TKind::Record ? "record" : "room time")
                      << "\troom " << Letter.RoomNo
                      << (Letter.RequestId.empty() ? "" : "\tid " + Letter.RequestId) << "\t"
                      << Letter.Reason << "\n";
        return 0;
    } catch (const std::exception& Error) {
        std::cerr << "velahostra-setup: " << Error.what() << "\n";
        return 1;
    }
}

// One line from the terminal without echo.
std::string AskHidden(const char* Prompt) {
    std::cerr << Prompt << std::flush;
    termios Old{};
    tcgetattr(STDIN_FILENO, &Old);
    termios Quiet = Old;
    Quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &Quiet);
    std::string Line;
    std::getline(std::cin, Line);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &Old);
    std::cerr << "\n";
    return Line;
}

bool ReadPassword(std::string& Password) {
    if (isatty(STDIN_FILENO)) {
        Password = AdminPassword::Trim(AskHidden("New administrator password: "));
        if (Password != AdminPassword::Trim(AskHidden("Repeat the password: "))) {
            std::cerr << "velahostra-setup: the two passwords differ; nothing was changed.\n";
            return false;
        }
    } else if (!std::getline(std::cin, Password)) {
        std::cerr << "velahostra-setup: no password on standard input; nothing was changed.\n";
        return false;
    }
    Password = AdminPassword::Trim(Password);
    if (Password.empty()) {
        std::cerr << "velahostra-setup: an empty password is not accepted here; nothing was "
                     "changed.\n";
        return false;
    }
    return true;
}

// Writes AllowedHosts (or MonitorHosts); refuses a list with an entry that is no address or range.
bool WriteHostList(const std::string& OptionFile, const std::string& List, mode_t Widest = 0660,
                   const char* Key = "AllowedHosts") {
    const TAllowList Parsed = TAllowList::Parse(List);
    if (!Parsed.Unreadable.empty()) {
        std::cerr << "velahostra-setup: not an IP address or CIDR range:";
        for (const auto& Entry : Parsed.Unreadable)
            std::cerr << " \"" << Entry << "\"";
        std::cerr << "; nothing was changed.\n";
        return false;
    }
    if (Parsed.Ranges.empty()) {
        std::cerr << "velahostra-setup: a host list needs at least one address; nothing was "
                     "changed.\n";
        return false;
    }
    const bool Allowed = std::string(Key) == "AllowedHosts";
    const char* Comment = !Allowed ? "Monitoring hosts: they may ask for the status and nothing "
                                     "else (velahostra-setup --monitor)."
                          : List.rfind(LocalHostsOnly, 0) == 0
                              ? "This computer and the hosts after it may connect "
                                "(velahostra-setup --allow)."
                              : "Only these hosts may connect, this computer only if listed "
                                "(velahostra-setup --allow-only).";
    TIniFile Ini(OptionFile, Widest);
    if (!Ini.WriteString("SysOption", Key, List) || !Ini.WriteComment("SysOption", Key, Comment)) {
        std::cerr << "velahostra-setup: cannot write " << OptionFile
                  << "; check that it is a writable file (not a link) and try again.\n";
        return false;
    }
    if (Allowed)
        std::cout << "Only " << List << " may connect (AllowedHosts in " << OptionFile << ")\n";
    else
        std::cout << List << " may ask for the status and nothing else (" << Key << " in "
                  << OptionFile << ")\n";
    return true;
}

// What --allow writes: this computer's own addresses (the desk's own tools and status checks),
// then the hosts given.
std::string WithThisComputer(const std::string& List) {
    std::string Out = LocalHostsOnly;
    std::istringstream Entries(List);
    for (std::string Entry; std::getline(Entries, Entry, ',');)
        for (std::istringstream Words(Entry); Words >> Entry;)
            if (Entry != "127.0.0.1" && Entry != "::1")
                Out += ", " + Entry;
    return Out;
}

// Writes DeskName: a short printable name.
bool WriteDeskName(const std::string& OptionFile, const std::string& Name) {
    const bool Printable = std::none_of(Name.begin(), Name.end(), [](char C) {
        return static_cast<unsigned char>(C) < 0x20 || C == 0x7F;
    });
    if (Name.empty() || Name.size() > 64 || !Printable) {
        std::cerr << "velahostra-setup: --desk needs a name of 1 to 64 bytes without control "
                     "characters; nothing was changed.\n";
        return false;
    }
    TIniFile Ini(OptionFile);
    if (!Ini.WriteString("DoorlockOption", "DeskName", Name)) {
        std::cerr << "velahostra-setup: cannot write " << OptionFile
                  << "; check that it is a writable file (not a link) and try again.\n";
        return false;
    }
    std::cout << "This desk is \"" << Name << "\" in the shared ledger's records (DeskName in "
              << OptionFile << ")\n";
    return true;
}

// Checks a connection string and the server it names, and creates the ledger's tables there (or
// adds what an older version lacks). Nothing is written anywhere when it fails.
// Where the installed service reads its ledger password (its unit sets PGPASSFILE); empty in a
// program directory of its own.
std::string ServicePassFile() {
    const std::string SystemFile = InstallLayout::SystemFile();
    return SystemFile.empty()
               ? std::string()
               : (std::filesystem::path(SystemFile).parent_path() / "pgpass").string();
}

// What to say when the ledger refused the login: where the password is looked for.
void PasswordHint(const std::exception& Error) {
    const auto* Setup = dynamic_cast<const ELedgerSetupError*>(&Error);
    if (!Setup || !Setup->LoginRefused)
        return;
    const char* Given = std::getenv("PGPASSFILE");
    std::cerr << "  The role or its password was refused, or no password was found. libpq reads "
                 "it from "
              << (Given ? std::string(Given) + " (PGPASSFILE)" : std::string("~/.pgpass"))
              << ", a passfile= in the string, or a service file.";
    if (const std::string Service = ServicePassFile(); !Service.empty())
        std::cerr << " The service's is " << Service << " (PGPASSFILE=" << Service
                  << ", owner velahostra, mode 0600); run as root, setup uses it.";
    std::cerr << "\n";
}

// --prepare-ledger: the ledger's roles and rules, with an administrator's connection.
int PrepareLedgerFor(const std::string& Admin, const std::vector<std::string>& Desks,
                     const std::vector<std::string>& Dropped, const std::string& PassDir,
                     const std::string& TimeZone, std::optional<int> RetentionDays,
                     const std::optional<std::string>& RoomMapText) {
    std::optional<std::vector<TMappedRoom>> RoomMap;
    if (RoomMapText) {
        TRoomMapFile File = ReadRoomMap(*RoomMapText);
        if (!File.Problems.empty()) {
            for (const auto& Problem : File.Problems)
                std::cerr << "velahostra-setup: room map " << Problem << "\n";
            std::cerr << "velahostra-setup: the room map was not loaded; nothing was changed.\n";
            return 1;
        }
        RoomMap = std::move(File.Rooms);
    }
    for (const auto* Names : {&Desks, &Dropped})
        for (const auto& Name : *Names)
            if (!ValidDeskName(Name)) {
                std::cerr << "velahostra-setup: \"" << Name
                          << "\" is no desk name: 1 to 63 bytes, no control characters, no /, : "
                             "or \\. Nothing was changed.\n";
                return 1;
            }
    try {
        for (const auto& Name : Dropped) {
            DropDesk(Admin, Name);
            std::cout << "The role " << Name << " can no longer log in\n";
        }
        if (Desks.empty() && !Dropped.empty())
            return 0;
        const auto Made = PrepareLedger(Admin, Desks, TimeZone, RetentionDays, RoomMap);
        if (RoomMap)
            std::cout << "Room map: " << RoomMap->size() << " rooms on the ledger\n";
        for (const auto& Desk : Made) {
            const std::string File = (std::filesystem::path(PassDir) / (Desk.Name + ".pgpass"));
            const int Fd = ::open(File.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
            const std::string Line = Desk.PassFileLine + "\n";
            if (Fd < 0 || ::fchmod(Fd, 0600) != 0 ||
                ::write(Fd, Line.data(), Line.size()) != static_cast<ssize_t>(Line.size())) {
                std::cerr << "velahostra-setup: cannot write " << File << ": "
                          << std::strerror(errno) << "; run again to make a new password.\n";
                if (Fd >= 0)
                    ::close(Fd);
                return 1;
            }
            ::close(Fd);
            std::cout << Desk.Name << "\t" << Desk.ConnInfo << "\n";
        }
        std::cerr << "The ledger is prepared (schema version " << LedgerSchemaVersion
                  << "); each desk's password is in its .pgpass file in " << PassDir << "\n";
        return 0;
    } catch (const std::exception& Error) {
        std::cerr << "velahostra-setup: cannot prepare the ledger: " << Error.what()
                  << "\n  Run it with a superuser's connection string. Nothing was changed.\n";
        PasswordHint(Error);
        return 1;
    }
}

// --password-file: the desk's .pgpass line where the programs find it.
bool InstallPassword(const std::string& From) {
    std::ifstream In(From);
    std::string Line;
    if (!std::getline(In, Line) || std::count(Line.begin(), Line.end(), ':') < 4) {
        std::cerr << "velahostra-setup: " << From
                  << " holds no .pgpass line; use the file --prepare-ledger wrote.\n";
        return false;
    }
    const std::string Service = ServicePassFile();
    std::string Target;
    if (::geteuid() == 0 && !Service.empty()) {
        Target = Service;
    } else if (const char* Home = std::getenv("HOME")) {
        Target = std::string(Home) + "/.pgpass";
    } else {
        std::cerr << "velahostra-setup: no home directory for ~/.pgpass.\n";
        return false;
    }
    std::ifstream Old(Target);
    for (std::string Each; std::getline(Old, Each);)
        if (Each == Line) {
            std::cout << "The password is already in " << Target << "\n";
            return true;
        }
    const int Fd = ::open(Target.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, 0600);
    const std::string Text = Line + "\n";
    bool Done = Fd >= 0 && ::fchmod(Fd, 0600) == 0 &&
                ::write(Fd, Text.data(), Text.size()) == static_cast<ssize_t>(Text.size());
    if (Done && Target == Service)
        if (const passwd* User = ::getpwnam("velahostra"))
            Done = ::fchown(Fd, User->pw_uid, User->pw_gid) == 0;
    if (Fd >= 0)
        ::close(Fd);
    if (!Done) {
        std::cerr << "velahostra-setup: cannot write " << Target << ": " << std::strerror(errno)
                  << "\n";
        return false;
    }
    std::cout << "The desk's password is in " << Target << " (mode 0600)\n";
    if (Target == Service && !std::getenv("PGPASSFILE"))
        ::setenv("PGPASSFILE", Service.c_str(), 1);
    return true;
}

bool PrepareRoomStore(const std::string& ConnInfo, bool InsecureNetwork) {
    if (const std::string Why = PgConnInfo::Refusal(ConnInfo); !Why.empty()) {
        std::cerr << "velahostra-setup: the connection string is not taken: " << Why
                  << ". Nothing was changed.\n";
        return false;
    }
    if (!PgConnInfo::OnlyThisComputer(ConnInfo) && !InsecureNetwork &&
        (!PgConnInfo::VerifiesServer(ConnInfo) ||
         ConnInfo.find("sslrootcert") == std::string::npos)) {
        std::cerr << "velahostra-setup: the ledger is on another computer, and without "
                     "sslmode=verify-full and sslrootcert=FILE (the authority that signed the "
                     "server's certificate) anyone on the network could play the server and "
                     "choose the start times of copy cards. Add both (see the README, \"Preparing "
                     "PostgreSQL\"), or say --insecure-network to accept that. Nothing was "
                     "changed.\n";
        return false;
    }
    try {
        // A prepared ledger is changed by --prepare-ledger only: a desk's role may not.
        const int Version = PreparedVersion(ConnInfo);
        if (Version > 0 && Version < LedgerSchemaVersion) {
            std::cerr << "velahostra-setup: the ledger was prepared by an older version (schema "
                      << Version << ", this one needs " << LedgerSchemaVersion
                      << "): run velahostra-setup --prepare-ledger with the administrator's "
                         "connection first. Nothing was changed.\n";
            return false;
        }
        if (Version == 0)
            CreateLedgerSchema(ConnInfo);
        std::cout << "Reached the shared ledger (" << PgConnInfo::Redacted(ConnInfo)
                  << "); its tables are in place\n";
    } catch (const std::exception& Error) {
        std::cerr << "velahostra-setup: cannot use the shared ledger: " << Error.what()
                  << "\n  Check that the server runs and accepts this desk, and that the user may "
                     "create tables there. Nothing was changed.\n";
        PasswordHint(Error);
        return false;
    }
    return true;
}

bool WriteRoomStore(const std::string& File, const std::string& ConnInfo, mode_t Widest) {
    TIniFile Ini(File, Widest);
    if (!Ini.WriteString("DoorlockOption", "RoomStore", ConnInfo)) {
        std::cerr << "velahostra-setup: cannot write " << Ini.FileName()
                  << "; check that it is a writable file (not a link) and try again.\n";
        return false;
    }
    std::cout << "RoomStore written to " << Ini.FileName() << "\n";
    return true;
}

// The desk's part of moving onto the ledger: both record switches, and its own records.
bool UseRoomStore(const std::string& Dir, const std::string& ConnInfo) {
    TIniFile Ini(Dir + "Option.ini");
    // The ledger holds room times and records only while both switches are on.
    // SharedLedger: should the ledger's settings ever be unreadable, this desk reports a failing
    // ledger rather than quietly using its own Client.mdb.
    if (!Ini.WriteString("DoorlockOption", "UseNativeDoorlockDb", "1") ||
        !Ini.WriteString("DoorlockOption", "SaveDoorlockRecord", "1") ||
        !Ini.WriteString("DoorlockOption", "SharedLedger", "1")) {
        std::cerr << "velahostra-setup: cannot write the record switches to " << Ini.FileName()
                  << "; set UseNativeDoorlockDb=1 and SaveDoorlockRecord=1 there by hand.\n";
        return false;
    }
    std::cout << "UseNativeDoorlockDb=1 and SaveDoorlockRecord=1 written: room times and issue "
                 "records go to the ledger\n";
    const std::string Database = Dir + "Client.mdb";
    if (!std::filesystem::exists(Database))
        return true;
    try {
        TSysOption Options(Dir + "Option.ini");
        Options.Load();
        const TLedgerImport Done = ImportClientDatabase(
            ConnInfo, Database,
            Options.DeskName.empty() ? TPgRecordStore::ThisDesk() : Options.DeskName);
        std::cout << "Imported " << Database << ": rooms " << Done.RoomsAdded << " added, "
                  << Done.RoomsNewer << " newer here, " << Done.RoomsKept
                  << " kept (the ledger's were as new); issue records " << Done.RecordsCopied
                  << " copied, " << Done.RecordsPresent << " already there\n";
        for (const auto& Row : Done.Skipped)
            std::cout << "  not imported: " << Row << "\n";
    } catch (const std::exception& Error) {
        std::cerr << "velahostra-setup: the import of " << Database
                  << " failed and was undone: " << Error.what()
                  << "\n  RoomStore is written; run the same command again to import.\n";
        PasswordHint(Error);
        return false;
    }
    return true;
}

// The system file and its directory are root's and readable by everyone, whatever the umask or
// an older setup left: a service user that cannot read who may connect serves this computer alone
// (and a ledger desk has no ledger). Says so when the owner of Dir still cannot read the file.
bool PublishSystemFile(const std::string& SystemFile, const std::string& Dir) {
    const std::string Parent = std::filesystem::path(SystemFile).parent_path().string();
    for (const auto& [Path, Mode] : {std::pair{Parent, 0755}, std::pair{SystemFile, 0644}}) {
        const int Fd = ::open(Path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        struct stat Info {};
        const bool Fixed = Fd >= 0 && ::fstat(Fd, &Info) == 0 && Info.st_uid == 0 &&
                           ::fchmod(Fd, static_cast<mode_t>(Mode)) == 0;
        if (Fd >= 0)
            ::close(Fd);
        if (!Fixed) {
            std::cerr << "velahostra-setup: cannot make " << Path << " root's and readable (mode "
                      << std::oct << Mode << std::dec
                      << "); check that it is root's own and not a link, then run setup again.\n";
            return false;
        }
    }
    const pid_t Child = ::fork();
    if (Child == 0) {
        if (!BecomeOwnerOf(Dir).empty())
            ::_exit(0); // no directory yet, so no owner to read it

        const int Fd = ::open(SystemFile.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        ::_exit(Fd >= 0 ? 0 : 1);
    }
    int Status = 0;
    if (Child < 0 || ::waitpid(Child, &Status, 0) != Child || !WIFEXITED(Status) ||
        WEXITSTATUS(Status) != 0) {
        std::cerr << "velahostra-setup: the owner of " << Dir << " cannot read " << SystemFile
                  << "; until it can, only this computer may connect. Check the modes of the "
                     "directories above it (each needs o+x).\n";
        return false;
    }
    return true;
}

// The desktop entry in the user's autostart folder: the window opens with the desktop session.
int InstallAutostart() {
    const std::filesystem::path Entry = "/usr/share/applications/velahostra-interface.desktop";
    if (!std::filesystem::exists(Entry)) {
        std::cerr << "velahostra-setup: " << Entry.string()
                  << " is not installed; --autostart needs the installed package.\n";
        return 1;
    }
    const passwd* User = ::getpwuid(::getuid());
    if (!User || !User->pw_dir) {
        std::cerr << "velahostra-setup: cannot find your home directory.\n";
        return 1;
    }
    const std::filesystem::path Folder = std::filesystem::path(User->pw_dir) / ".config/autostart";
    std::error_code Error;
    std::filesystem::create_directories(Folder, Error);
    std::filesystem::copy_file(Entry, Folder / Entry.filename(),
                               std::filesystem::copy_options::overwrite_existing, Error);
    if (Error) {
        std::cerr << "velahostra-setup: cannot write " << (Folder / Entry.filename()).string()
                  << ": " << Error.message() << "\n";
        return 1;
    }
    std::cout << "The window program now starts with your desktop session ("
              << (Folder / Entry.filename()).string() << "; delete it to stop that).\n";
    return 0;
}

} // namespace

int main(int Argc, char** Argv) {
    KeepNewFilesFromOthers();
    std::string Dir;
    bool Reset = false;
    std::optional<std::string> Allow, Monitor;
    std::optional<std::string> RoomStore;
    std::optional<std::string> Desk;
    bool InsecureNetwork = false;
    std::optional<std::string> DeadLetterAction;
    std::int64_t DeadLetter = 0;
    std::optional<std::string> PrepareAdmin, PasswordFile;
    std::vector<std::string> Desks, Dropped;
    std::string PassDir = ".", TimeZone;
    std::optional<int> RetentionDays;
    std::optional<std::string> RoomMapText;
    for (int I = 1; I < Argc; ++I) {
        const std::string Arg = Argv[I];
        if (Arg == "--reset-password")
            Reset = true;
        else if (Arg == "--allow" && I + 1 < Argc)
            Allow = WithThisComputer(Argv[++I]);
        else if (Arg == "--allow-only" && I + 1 < Argc)
            Allow = Argv[++I];
        else if (Arg == "--monitor" && I + 1 < Argc)
            Monitor = Argv[++I];
        else if (Arg == "--room-store" && I + 1 < Argc)
            RoomStore = Argv[++I];
        else if (Arg == "--desk" && I + 1 < Argc) {
            Desk = Argv[++I];
            Desks.push_back(*Desk);
        } else if (Arg == "--prepare-ledger" && I + 1 < Argc)
            PrepareAdmin = Argv[++I];
        else if (Arg == "--drop-desk" && I + 1 < Argc)
            Dropped.push_back(Argv[++I]);
        else if (Arg == "--passfile-dir" && I + 1 < Argc)
            PassDir = Argv[++I];
        else if (Arg == "--time-zone" && I + 1 < Argc)
            TimeZone = Argv[++I];
        else if (Arg == "--retention-days" && I + 1 < Argc) {
            int Days = -1;
            if (!TryStrToInt(Argv[++I], Days) || Days < 0 || Days > 36500)
                return Usage();
            RetentionDays = Days;
        } else if (Arg == "--room-map" && I + 1 < Argc) {
            // Read now, with the caller's rights: the map is the administrator's file.
            std::ifstream In(Argv[++I], std::ios::binary);
            if (!In) {
                std::cerr << "velahostra-setup: cannot read the room map " << Argv[I] << "\n";
                return 1;
            }
            RoomMapText = std::string(std::istreambuf_iterator<char>(In), {});
            DeadLetterAction = "--room-map";
        } else if (Arg == "--password-file" && I + 1 < Argc)
            PasswordFile = Argv[++I];
        else if (Arg == "--insecure-network")
            InsecureNetwork = true;
        else if (Arg == "--dead-letters")
            DeadLetterAction = DeadLetterAction.value_or("");
        else if (Arg == "--outbox-count" || Arg == "--upgrade-store")
            DeadLetterAction = Arg;
        else if ((Arg == "--retry" || Arg == "--discard") && I + 1 < Argc) {
            DeadLetterAction = Arg;
            try {
                DeadLetter = std::stoll(Argv[++I]);
            } catch (const std::exception&) {
                return Usage();
            }
        } else if (Arg == "--autostart")
            return InstallAutostart();
        else if (Arg.rfind("-", 0) == 0 || !Dir.empty())
            return Usage();
        else
            Dir = Arg;
    }
    if (PrepareAdmin)
        return PrepareLedgerFor(*PrepareAdmin, Desks, Dropped, PassDir, TimeZone, RetentionDays,
                                RoomMapText);
    // An installed system knows its state directory.
    if (Dir.empty() && std::string(InstallLayout::StateDir()).empty())
        return Usage();
    if (Dir.empty())
        Dir = StateDir();
    if (!std::filesystem::is_directory(Dir)) {
        std::cerr << "velahostra-setup: " << Dir << " is not a directory.\n";
        return 1;
    }
    if (Dir.back() != '/')
        Dir += '/';
    if (DeadLetterAction) {
        if (const std::string Why = BecomeOwnerOf(Dir); !Why.empty()) {
            std::cerr << "velahostra-setup: " << Why << "\n";
            return 1;
        }
        if (*DeadLetterAction == "--outbox-count")
            return OutboxCount(Dir);
        if (*DeadLetterAction == "--upgrade-store")
            return UpgradeStore(Dir);
        if (*DeadLetterAction == "--room-map")
            return LoadRoomMapFile(Dir, *RoomMapText);
        return DeadLetters(Dir, *DeadLetterAction, DeadLetter);
    }
    for (const auto* Given : {&Allow, &Monitor, &RoomStore, &Desk})
        if (*Given && std::any_of((*Given)->begin(), (*Given)->end(), [](char C) {
                return static_cast<unsigned char>(C) < 0x20 || C == 0x7F;
            })) {
            std::cerr << "velahostra-setup: a value holds a control character (a line break "
                         "would add lines to the settings file); nothing was changed.\n";
            return 1;
        }

    // Root works as the service user below, who has no home: the service's own password file is
    // the one to use (the service's unit names it the same way).
    if (const std::string Service = ServicePassFile(); !Service.empty() && ::geteuid() == 0 &&
                                                       !std::getenv("PGPASSFILE") &&
                                                       std::filesystem::exists(Service))
        ::setenv("PGPASSFILE", Service.c_str(), 1);
    // What decides who may connect and which ledger is used is root's in an installed build:
    // written to the system file now, before setup becomes the directory's owner.
    const std::string SystemFile = InstallLayout::SystemFile();
    if (!SystemFile.empty() && (Allow || Monitor || RoomStore) && ::geteuid() != 0) {
        std::cerr << "velahostra-setup: --allow, --monitor and --room-store write " << SystemFile
                  << ", which is root's: run it as root (sudo). Nothing was changed.\n";
        return 1;
    }
    if (PasswordFile && !InstallPassword(*PasswordFile))
        return 1;
    if (RoomStore && !PrepareRoomStore(*RoomStore, InsecureNetwork))
        return 1;
    if (!SystemFile.empty() && (Allow || Monitor || RoomStore)) {
        std::error_code Error;
        std::filesystem::create_directories(std::filesystem::path(SystemFile).parent_path(), Error);
        if (Allow && !WriteHostList(SystemFile, *Allow, 0644))
            return 1;
        if (Monitor && !WriteHostList(SystemFile, *Monitor, 0644, "MonitorHosts"))
            return 1;
        if (RoomStore && !WriteRoomStore(SystemFile, *RoomStore, 0644))
            return 1;
        if (!PublishSystemFile(SystemFile, Dir))
            return 1;
    }
    // Run by root, setup acts as the directory's owner: it can then do nothing there that the
    // owner could not (a file or link planted in the directory cannot be turned against root).
    if (const std::string Why = BecomeOwnerOf(Dir); !Why.empty()) {
        std::cerr << "velahostra-setup: " << Why << "\n";
        return 1;
    }

    const bool NewOptions = !std::filesystem::exists(Dir + "Option.ini");
    const std::string Database = Dir + "Client.mdb";
    const bool Existed = std::filesystem::exists(Database);
    if (const std::string Error = CreateClientDatabase(Database); !Error.empty()) {
        std::cerr << "velahostra-setup: " << Error << "\n";
        return 1;
    }
    if (const std::string Error = Existed ? UpgradeClientDatabase(Database) : ""; !Error.empty()) {
        std::cerr << "velahostra-setup: " << Error << "\n";
        return 1;
    }
    std::cout << (Existed ? "Kept the existing " : "Created ") << Database << "\n";
    // A desk set up now records what it issues (the records window shows it) and, until the
    // hotel names its PMS, serves this computer only; an existing Option.ini keeps its values.
    if (NewOptions) {
        TIniFile Ini(Dir + "Option.ini");
        if (!Ini.WriteString("DoorlockOption", "SaveDoorlockRecord", "1") ||
            (SystemFile.empty() && !Allow &&
             !Ini.WriteString("SysOption", "AllowedHosts", LocalHostsOnly))) {
            std::cerr << "velahostra-setup: cannot write " << Ini.FileName()
                      << "; check that the directory is writable and try again.\n";
            return 1;
        }
        std::cout << "Issue records are on (SaveDoorlockRecord=1 in " << Ini.FileName() << ")\n";
        if (SystemFile.empty() && !Allow)
            std::cout << "Only this computer may connect (AllowedHosts=" << LocalHostsOnly
                      << "); name the PMS with --allow\n";
    }
    if (SystemFile.empty() && Allow && !WriteHostList(Dir + "Option.ini", *Allow))
        return 1;
    if (SystemFile.empty() && Monitor &&
        !WriteHostList(Dir + "Option.ini", *Monitor, 0660, "MonitorHosts"))
        return 1;
    if (Allow || Monitor)
        std::cout << (SystemFile.empty()
                          ? "A running program reads the host lists when it starts: close it and "
                            "start it again.\n"
                          : "A running service reads the host lists when it starts; "
                            "'systemctl reload velahostra-interface' makes it read them now. A "
                            "window program reads them when it is started again.\n");
    // Before the import, which names the desk in the records it copies.
    if (Desk && !WriteDeskName(Dir + "Option.ini", *Desk))
        return 1;
    if (RoomStore && SystemFile.empty() && !WriteRoomStore(Dir + "Option.ini", *RoomStore, 0660))
        return 1;
    if (RoomStore && !UseRoomStore(Dir, *RoomStore))
        return 1;

    try {
        TSysOption Options(Dir + "Option.ini");
        Options.Load();
        if (!Options.Password.empty() && !Reset) {
            std::cout
                << "An administrator password is already set; --reset-password replaces it.\n";
            return 0;
        }
        std::string Password;
        if (!ReadPassword(Password))
            return 1;
        Options.Password = AdminPassword::Hash(Password);
        Options.Save();
        std::cout << "Set the administrator password in " << Options.FileName << "\n";
    } catch (const std::exception& Error) {
        std::cerr << "velahostra-setup: " << Error.what() << "\n";
        return 1;
    }
    return 0;
}
