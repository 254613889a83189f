// velahostra-setup DIR [--reset-password] [--allow LIST] [--room-store CONNINFO] [--desk NAME]
//                       [--insecure-network]
// velahostra-setup DIR --dead-letters [--retry N | --discard N]
// velahostra-setup --prepare-ledger ADMIN_CONNINFO --desk NAME [--desk NAME ...]
//                  [--passfile-dir DIR] [--time-zone ZONE] [--drop-desk NAME]
// Provisions a program directory: creates Client.mdb when it is missing, writes the hosts that may
// connect, moves the desk onto the hotel's shared room ledger, and sets the initial
// administrator password in Option.ini.
#include "setup/SetupSteps.h"

#include "config/AdminPassword.h"
#include "config/SysOptionUnit.h"
#include "platform/IniFile.h"
#include "platform/InstallLayout.h"
#include "platform/Privileges.h"
#include "platform/ProcessLimits.h"
#include "platform/ProgramDir.h"
#include "store/local/ClientDatabase.h"
#include "store/provision/LedgerProvisioning.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

using namespace Setup;

namespace {

// Provisions a program directory, or prepares the shared ledger, from one command line. main first
// reads all arguments, then takes one of three ways: ledger preparation, a single step on the
// directory's own store files, or full provisioning. Provisioning checks the values, installs the
// ledger password and tests the ledger, writes the system file while still root, becomes the
// directory's owner, and only then touches Client.mdb and Option.ini. The administrator password
// comes last. Each step's result is tested, and the first failure ends the run with 1, leaving the
// earlier steps done.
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
           "                 [--drop-desk NAME] [--room-map FILE] [--connection-limit N]\n"
           "                 [--rows-per-hour N] [--link NAME] [--workstation-map FILE]\n"
           "  Run by hotel IT with an administrator's connection (a superuser): gives the\n"
           "  ledger's tables to a role that cannot log in, applies every pending schema\n"
           "  change and the server's rules, and makes one login role per desk with a new\n"
           "  password, written as a .pgpass line to DIR/NAME.pgpass (mode 0600; default\n"
           "  DIR: here). Prints NAME<TAB>CONNINFO, the desk's --room-store string.\n"
           "  --room-map FILE replaces the ledger's room map (as DIR --room-map does for\n"
           "  Client.mdb); desks only read it.\n"
           "  --retention-days N: guests' names and registration ids go N days after the\n"
           "  stay ended (0: kept; default: as the ledger has it), applied by the desks.\n"
           "  --time-zone ZONE: the hotel's zone for the room-time rule, kept on the\n"
           "  ledger (default: the zone it keeps, else the server's configured one).\n"
           "  --connection-limit N: connections per desk role (default 8; a desk keeps\n"
           "  one fewer open). --rows-per-hour N: records a desk may add in an hour\n"
           "  (default: as the ledger has it, else 10000; 0: no bound); past it they\n"
           "  wait in the desk's outbox. --drop-desk NAME: that desk's role can no\n"
           "  longer log in, and its open connections end.\n"
           "  --link NAME makes the role of the hotel's key link (velahostra-link), as\n"
           "  for a desk; --workstation-map FILE replaces the map the link routes keys\n"
           "  by (lines \"workstation,encoder\": the PMS's WS and the desk's EncoderNo).\n"
           "  A desk then: velahostra-setup DIR --room-store CONNINFO --desk NAME\n"
           "  --password-file NAME.pgpass [--desk-user USER] (as root the line goes to\n"
           "  /etc/velahostra/pgpass for the service, and with --desk-user also to USER's\n"
           "  ~/.pgpass for the window USER runs; else to your own ~/.pgpass).\n"
           "velahostra-setup DIR --dead-letters [--retry N | --discard N]\n"
           "  Lists what the shared ledger refused for good from DIR/LedgerOutbox.db (a\n"
           "  record it cannot take: the server's words say why); --retry N puts entry N\n"
           "  back at the end of the queue (once the ledger is mended), --discard N drops\n"
           "  it.\n"
           "velahostra-setup DIR --room-map FILE\n"
           "  Replaces the room map of DIR/Client.mdb (lines \"PMS room,building,floor,room\",\n"
           "  UTF-8, a header line allowed): the key link makes keys by the PMS's rooms. A\n"
           "  line that cannot be used is named with its number and nothing changes. A desk\n"
           "  on the shared ledger uses the ledger's map: --prepare-ledger ... --room-map.\n"
           "velahostra-setup DIR --upgrade-store\n"
           "  Adds to an existing DIR/Client.mdb the columns and indexes this version uses\n"
           "  (the package's upgrade runs it); removes nothing.\n"
           "velahostra-setup DIR --outbox-count\n"
           "  Prints how many entries DIR/LedgerOutbox.db holds (waiting or refused): cards\n"
           "  the ledger has not got (the package's removal asks before it removes).\n"
           "velahostra-setup --autostart\n"
           "  Puts the window's desktop entry in your autostart folder\n"
           "  (~/.config/autostart): the window opens with your desktop session.\n"
           "velahostra-setup --help\n"
           "  This text.\n";
    // Keeps a wrong command line (2) apart from a step that failed (1); --help prints the same
    // text but drops this value.
    return 2;
}

} // namespace

int main(int Argc, char** Argv) {
    // Has to precede the argument loop, because --autostart already does its work inside it.
    KeepNewFilesFromOthers();
    std::string Dir;
    bool Reset = false;
    // Optional, so that an option not given differs from one given with an empty value:
    // --allow-only with an empty list still counts as given and is passed on to be written.
    std::optional<std::string> Allow, Monitor;
    std::optional<std::string> RoomStore;
    std::optional<std::string> Desk;
    bool InsecureNetwork = false;
    // Selects a single step on the directory's files, not just the dead letters. Unset means full
    // provisioning, an empty text lists the refused entries, and otherwise it holds the option
    // itself: --retry, --discard, --room-map, --outbox-count or --upgrade-store.
    std::optional<std::string> DeadLetterAction;
    std::int64_t DeadLetter = 0;
    std::optional<std::string> PrepareAdmin, PasswordFile, DeskUser;
    std::vector<std::string> Dropped;
    std::string PassDir = ".";
    TLedgerPlan Plan;
    // The files' contents, not their paths; unset leaves the map the ledger has.
    std::optional<std::string> RoomMapText, WorkstationMapText;
    // An option that takes a value is matched only when another argument follows. With the value
    // missing it falls through to the test for a leading "-" at the end of the chain and gives the
    // usage text. The value itself is taken as it stands, even if it starts with "-".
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
            // One option serves two modes. After --desk A --desk B, Plan.Desks holds A and B for
            // the ledger, while Desk holds B, the last name, for a program directory.
            Desk = Argv[++I];
            Plan.Desks.push_back(*Desk);
        } else if (Arg == "--link" && I + 1 < Argc) {
            Plan.Links.push_back(Argv[++I]);
        } else if (Arg == "--workstation-map" && I + 1 < Argc) {
            // Read while the arguments are parsed, before any step has changed something.
            // ReadMapFile has already said what was wrong, so a failure just ends the run.
            WorkstationMapText = ReadMapFile(Argv[++I], "workstation map");
            if (!WorkstationMapText)
                return 1;
        } else if (Arg == "--prepare-ledger" && I + 1 < Argc)
            PrepareAdmin = Argv[++I];
        else if (Arg == "--drop-desk" && I + 1 < Argc)
            Dropped.push_back(Argv[++I]);
        else if (Arg == "--passfile-dir" && I + 1 < Argc)
            PassDir = Argv[++I];
        else if (Arg == "--time-zone" && I + 1 < Argc)
            Plan.TimeZone = Argv[++I];
        else if (Arg == "--rows-per-hour" && I + 1 < Argc) {
            // 0 is a valid value and means no bound, so only negative numbers are refused. The
            // plan is touched after the check alone; without the option it keeps its own default.
            int Rows = -1;
            if (!TryStrToInt(Argv[++I], Rows) || Rows < 0)
                return Usage();
            Plan.RowsPerHour = Rows;
        } else if (Arg == "--connection-limit" && I + 1 < Argc) {
            // A desk keeps one connection fewer open than its limit, so 2 is the smallest limit
            // that leaves it one.
            if (!TryStrToInt(Argv[++I], Plan.ConnectionLimit) || Plan.ConnectionLimit < 2 ||
                Plan.ConnectionLimit > 1000)
                return Usage();
        } else if (Arg == "--retention-days" && I + 1 < Argc) {
            // Allows 0 to 36500 days; 0 is a setting of its own, that names are kept, and not the
            // same as leaving the option out.
            int Days = -1;
            if (!TryStrToInt(Argv[++I], Days) || Days < 0 || Days > 36500)
                return Usage();
            Plan.RetentionDays = Days;
        } else if (Arg == "--room-map" && I + 1 < Argc) {
            // Read now, with the caller's rights: the map is the administrator's file.
            RoomMapText = ReadMapFile(Argv[++I], "room map");
            if (!RoomMapText)
                return 1;
            // Set with --prepare-ledger as well, where it has no effect: that mode returns before
            // the action is looked at. Since the text was checked just above, this action implies
            // that RoomMapText holds a value.
            DeadLetterAction = "--room-map";
        } else if (Arg == "--password-file" && I + 1 < Argc)
            PasswordFile = Argv[++I];
        else if (Arg == "--desk-user" && I + 1 < Argc)
            DeskUser = Argv[++I];
        else if (Arg == "--insecure-network")
            InsecureNetwork = true;
        else if (Arg == "--dead-letters")
            DeadLetterAction = DeadLetterAction.value_or("");
        else if (Arg == "--outbox-count" || Arg == "--upgrade-store")
            DeadLetterAction = Arg;
        else if ((Arg == "--retry" || Arg == "--discard") && I + 1 < Argc) {
            // Works with --dead-letters on either side: that option fills in an empty action only
            // when none is set, so it does not undo a --retry given before it.
            DeadLetterAction = Arg;
            try {
                // stoll throws both for text without a number and for one too large for its type;
                // either ends in the usage text before the outbox is opened.
                DeadLetter = std::stoll(Argv[++I]);
            } catch (const std::exception&) {
                return Usage();
            }
        } else if (Arg == "--autostart")
            return InstallAutostart();
        else if (Arg == "--help" || Arg == "-h") {
            // Acts at once, so arguments after it are not looked at, and exits with 0 because the
            // text was asked for.
            Usage();
            return 0;
        } else if (Arg.rfind("-", 0) == 0 || !Dir.empty())
            return Usage();
        else
            Dir = Arg;
    }
    // Decided before the directory is resolved, as this mode needs none; a DIR given along with it
    // is not used. Plan can be moved from because main returns here.
    if (PrepareAdmin)
        return PrepareLedgerFor(*PrepareAdmin, std::move(Plan), Dropped, PassDir, RoomMapText,
                                WorkstationMapText);
    // An installed system knows its state directory.
    if (Dir.empty() && std::string(InstallLayout::StateDir()).empty())
        return Usage();
    // Only reached without a DIR argument on a system whose layout names a state directory.
    if (Dir.empty())
        Dir = StateDir();
    if (!std::filesystem::is_directory(Dir)) {
        std::cerr << "velahostra-setup: " << Dir << " is not a directory.\n";
        return 1;
    }
    // The paths below are made by plain joining, so the slash is required: "/srv/desk" would
    // otherwise lead to "/srv/deskClient.mdb". Dir cannot be empty here, since an empty path is no
    // directory.
    if (Dir.back() != '/')
        Dir += '/';
    if (DeadLetterAction) {
        // Comes before the outbox or the database is opened, so that root works on these files,
        // and creates any new ones, as the directory's owner. An empty text means success.
        if (const std::string Why = BecomeOwnerOf(Dir); !Why.empty()) {
            std::cerr << "velahostra-setup: " << Why << "\n";
            return 1;
        }
        if (*DeadLetterAction == "--outbox-count")
            return OutboxCount(Dir);
        if (*DeadLetterAction == "--upgrade-store")
            return UpgradeStore(Dir);
        // The dereference relies on the argument loop, which sets this action only after the map
        // was read.
        if (*DeadLetterAction == "--room-map")
            return LoadRoomMapFile(Dir, *RoomMapText);
        // What remains is an empty action, which lists and ignores the number, or --retry and
        // --discard, which act on entry DeadLetter.
        return DeadLetters(Dir, *DeadLetterAction, DeadLetter);
    }
    // Covers the values that end up in settings files, and runs before the first write so that the
    // message holds. Options that were not given are skipped.
    for (const auto* Given : {&Allow, &Monitor, &RoomStore, &Desk})
        if (*Given && std::any_of((*Given)->begin(), (*Given)->end(), [](char C) {
                // The cast matters where char is signed: the UTF-8 byte 0xC3 would be -61 and
                // count as below 0x20, while as unsigned it is 195 and passes. Names with accents
                // are thus accepted.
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
    // Only an installed layout names a system file; without one these values go to the directory's
    // Option.ini and root is not needed. The test stands ahead of the writes, so a refused call
    // leaves no half-made setup.
    if (!SystemFile.empty() && (Allow || Monitor || RoomStore) && ::geteuid() != 0) {
        std::cerr << "velahostra-setup: --allow, --monitor and --room-store write " << SystemFile
                  << ", which is root's: run it as root (sudo). Nothing was changed.\n";
        return 1;
    }
    // The user only says who else gets the password line, so without a file there would be nothing
    // to hand over.
    if (DeskUser && !PasswordFile) {
        std::cerr << "velahostra-setup: --desk-user goes with --password-file FILE. Nothing was "
                     "changed.\n";
        return 1;
    }
    // Goes before the ledger is contacted, because the connection below may need the password that
    // this puts in place.
    if (PasswordFile && !InstallPassword(*PasswordFile, DeskUser.value_or("")))
        return 1;
    // Tried before RoomStore is written anywhere: a ledger that cannot be used does not get into
    // the settings.
    if (RoomStore && !PrepareRoomStore(*RoomStore, InsecureNetwork))
        return 1;
    // These writes need root's rights, which are given up further down, so they cannot move below
    // BecomeOwnerOf.
    if (!SystemFile.empty() && (Allow || Monitor || RoomStore)) {
        std::error_code Error;
        std::filesystem::create_directories(std::filesystem::path(SystemFile).parent_path(), Error);
        // Passes 0644 instead of the default 0660 as the widest mode: others may read root's file,
        // but the group gets no right to write it.
        if (Allow && !WriteHostList(SystemFile, *Allow, 0644))
            return 1;
        if (Monitor && !WriteHostList(SystemFile, *Monitor, 0644, "MonitorHosts"))
            return 1;
        if (RoomStore && !WriteRoomStore(SystemFile, *RoomStore, 0644))
            return 1;
        // Follows the last write, so that what is published includes all the values of this run.
        if (!PublishSystemFile(SystemFile, Dir))
            return 1;
    }
    // Run by root, setup acts as the directory's owner: it can then do nothing there that the
    // owner could not (a file or link planted in the directory cannot be turned against root).
    if (const std::string Why = BecomeOwnerOf(Dir); !Why.empty()) {
        // Stops here instead of carrying on in the directory with root's rights.
        std::cerr << "velahostra-setup: " << Why << "\n";
        return 1;
    }

    // Asked before anything below writes Option.ini, since the first write creates the file and
    // would make a new desk look like an existing one.
    const bool NewOptions = !std::filesystem::exists(Dir + "Option.ini");
    const std::string Database = Dir + "Client.mdb";
    // Has to be asked before CreateClientDatabase, after which the file is there in either case.
    // It decides on the upgrade and on the wording of the message.
    const bool Existed = std::filesystem::exists(Database);
    if (const std::string Error = CreateClientDatabase(Database); !Error.empty()) {
        std::cerr << "velahostra-setup: " << Error << "\n";
        return 1;
    }
    // A database made just now is not upgraded; the empty text then stands for no error.
    if (const std::string Error = Existed ? UpgradeClientDatabase(Database) : ""; !Error.empty()) {
        std::cerr << "velahostra-setup: " << Error << "\n";
        return 1;
    }
    std::cout << (Existed ? "Kept the existing " : "Created ") << Database << "\n";
    // A desk set up now records what it issues (the records window shows it) and, until the
    // hotel names its PMS, serves this computer only; an existing Option.ini keeps its values.
    if (NewOptions) {
        TIniFile Ini(Dir + "Option.ini");
        // The host default is written only if no system file holds the list and --allow gave none;
        // a given list follows further down. If the first write fails, the second is not tried.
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
    // The counterpart of the system file's writes above, for a layout without one. It is done as
    // the directory's owner and replaces the list whether Option.ini is new or not.
    if (SystemFile.empty() && Allow && !WriteHostList(Dir + "Option.ini", *Allow))
        return 1;
    // The mode is spelled out, though it equals the default, because the key comes after it in the
    // parameter list.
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
    // In an installed layout RoomStore is in the system file by now, so just the local case is
    // left.
    if (RoomStore && SystemFile.empty() && !WriteRoomStore(Dir + "Option.ini", *RoomStore, 0660))
        return 1;
    // Runs for both layouts, once the setting is written and the desk has its name.
    if (RoomStore && !UseRoomStore(Dir, *RoomStore))
        return 1;

    try {
        // Loaded only now, after the steps above wrote to the same file, so that Load reads their
        // values too.
        TSysOption Options(Dir + "Option.ini");
        Options.Load();
        // Not a failure: setup can be run again to change a host list or the ledger without asking
        // for a password.
        if (!Options.Password.empty() && !Reset) {
            std::cout
                << "An administrator password is already set; --reset-password replaces it.\n";
            return 0;
        }
        std::string Password;
        // A failed entry leaves the password as it was, but what the earlier steps wrote stays in
        // place.
        if (!ReadPassword(Password))
            return 1;
        // Options is given the hash and not the password that was typed, so the plain text does
        // not reach Option.ini through Save.
        Options.Password = AdminPassword::Hash(Password);
        Options.Save();
        std::cout << "Set the administrator password in " << Options.FileName << "\n";
    } catch (const std::exception& Error) {
        // Takes what loading, hashing or saving throws, so that the program ends with a message
        // and 1 rather than by an uncaught exception.
        std::cerr << "velahostra-setup: " << Error.what() << "\n";
        return 1;
    }
    return 0;
}
