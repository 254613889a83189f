// velahostra-setup DIR [--reset-password] [--allow LIST] [--room-store CONNINFO] [--desk NAME]
// Provisions a program directory: creates Client.mdb when it is missing, writes the hosts that may
// connect, moves the desk onto the hotel's shared room ledger, and sets the initial
// administrator password in Option.ini.

#include "config/AdminPassword.h"
#include "config/SysOptionUnit.h"
#include "platform/IniFile.h"
#include "platform/ProcessLimits.h"
#include "platform/ProgramDir.h"
#include "service/ConnectionGate.h"
#include "store/ClientDatabase.h"
#include "store/PgConnInfo.h"
#include "store/PgRecordStore.h"
#include "store/RecordStore.h"
#include "store/SharedLedger.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <iostream>
#include <optional>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace {

int Usage() {
    std::cerr << "usage: velahostra-setup DIR [--reset-password] [--allow LIST] "
                 "[--room-store CONNINFO] [--desk NAME]\n"
                 "  Creates DIR/Client.mdb when it is missing and sets the administrator\n"
                 "  password in DIR/Option.ini (asked twice on a terminal, else one line read\n"
                 "  from standard input). An existing password is kept unless --reset-password.\n"
                 "  --allow LIST writes [SysOption] AllowedHosts: the addresses and CIDR ranges\n"
                 "  that may connect, e.g. \"10.0.0.5, 10.0.1.0/24, ::1\".\n"
                 "  --room-store CONNINFO puts the room ledger and issue records on the hotel's\n"
                 "  PostgreSQL server (a libpq connection string without password; passwords go\n"
                 "  in ~/.pgpass, a passfile= or a service file): checks the connection, creates\n"
                 "  the tables when missing, writes [DoorlockOption] RoomStore and copies this\n"
                 "  directory's Client.mdb into the ledger (once).\n"
                 "  --desk NAME writes [DoorlockOption] DeskName: this desk's name in the\n"
                 "  ledger's issue records (default: the host name), so that two desks on one\n"
                 "  computer differ.\n";
    return 2;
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

// Run by root, setup acts as the directory's owner: it can then do nothing there that the owner
// could not (a file or link planted in the directory cannot be turned against root).
bool BecomeOwnerOf(const std::string& Dir) {
    if (::geteuid() != 0)
        return true;
    struct stat Info {};
    if (::stat(Dir.c_str(), &Info) != 0) {
        std::cerr << "velahostra-setup: cannot read " << Dir << ": " << std::strerror(errno)
                  << "\n";
        return false;
    }
    if (Info.st_uid == 0 && Info.st_gid == 0)
        return true;
    if (::setgroups(0, nullptr) != 0 || ::setgid(Info.st_gid) != 0 || ::setuid(Info.st_uid) != 0) {
        std::cerr << "velahostra-setup: cannot switch to the owner of " << Dir << " (user "
                  << Info.st_uid << ", group " << Info.st_gid << "): " << std::strerror(errno)
                  << "\n";
        return false;
    }
    return true;
}

// Writes AllowedHosts; refuses a list with an entry that is no address or range.
bool WriteAllowedHosts(const std::string& OptionFile, const std::string& List) {
    const TAllowList Parsed = TAllowList::Parse(List);
    if (!Parsed.Unreadable.empty()) {
        std::cerr << "velahostra-setup: not an IP address or CIDR range:";
        for (const auto& Entry : Parsed.Unreadable)
            std::cerr << " \"" << Entry << "\"";
        std::cerr << "; nothing was changed.\n";
        return false;
    }
    if (Parsed.Ranges.empty()) {
        std::cerr << "velahostra-setup: --allow needs at least one address; nothing was changed.\n";
        return false;
    }
    TIniFile Ini(OptionFile);
    if (!Ini.WriteString("SysOption", "AllowedHosts", List)) {
        std::cerr << "velahostra-setup: cannot write " << OptionFile
                  << "; check that it is a writable file (not a link) and try again.\n";
        return false;
    }
    std::cout << "Only " << List << " may connect (AllowedHosts in " << OptionFile << ")\n";
    return true;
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

// Moves the desk onto the shared ledger: schema, setting, and the desk's own records.
bool UseRoomStore(const std::string& Dir, const std::string& ConnInfo) {
    const std::string Shown = PgConnInfo::Redacted(ConnInfo);
    if (PgConnInfo::HasPassword(ConnInfo)) {
        std::cerr << "velahostra-setup: the connection string holds a password, which would be "
                     "stored in Option.ini in the clear; put it in ~/.pgpass, a passfile= or a "
                     "pg_service.conf service instead. Nothing was changed.\n";
        return false;
    }
    try {
        CreateLedgerSchema(ConnInfo);
        std::cout << "Reached the shared ledger (" << Shown << "); its tables are in place\n";
    } catch (const std::exception& Error) {
        std::cerr << "velahostra-setup: cannot use the shared ledger: " << Error.what()
                  << "\n  Check that the server runs and accepts this desk, and that the user may "
                     "create tables there. Nothing was changed.\n";
        return false;
    }
    TIniFile Ini(Dir + "Option.ini");
    if (!Ini.WriteString("DoorlockOption", "RoomStore", ConnInfo)) {
        std::cerr << "velahostra-setup: cannot write " << Ini.FileName()
                  << "; check that it is a writable file (not a link) and try again.\n";
        return false;
    }
    std::cout << "RoomStore written to " << Ini.FileName() << "\n";
    // The ledger holds room times and records only while both switches are on.
    if (!Ini.WriteString("DoorlockOption", "UseNativeDoorlockDb", "1") ||
        !Ini.WriteString("DoorlockOption", "SaveDoorlockRecord", "1")) {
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
    std::optional<std::string> Allow;
    std::optional<std::string> RoomStore;
    std::optional<std::string> Desk;
    for (int I = 1; I < Argc; ++I) {
        const std::string Arg = Argv[I];
        if (Arg == "--reset-password")
            Reset = true;
        else if (Arg == "--allow" && I + 1 < Argc)
            Allow = Argv[++I];
        else if (Arg == "--room-store" && I + 1 < Argc)
            RoomStore = Argv[++I];
        else if (Arg == "--desk" && I + 1 < Argc)
            Desk = Argv[++I];
        else if (Arg == "--autostart")
            return InstallAutostart();
        else if (Arg.rfind("-", 0) == 0 || !Dir.empty())
            return Usage();
        else
            Dir = Arg;
    }
    // An installed system knows its state directory.
    if (Dir.empty() && std::string(VELAHOSTRA_STATE_DIR).empty())
        return Usage();
    if (Dir.empty())
        Dir = StateDir();
    if (!std::filesystem::is_directory(Dir)) {
        std::cerr << "velahostra-setup: " << Dir << " is not a directory.\n";
        return 1;
    }
    if (Dir.back() != '/')
        Dir += '/';
    if (!BecomeOwnerOf(Dir))
        return 1;

    const bool NewOptions = !std::filesystem::exists(Dir + "Option.ini");
    const std::string Database = Dir + "Client.mdb";
    const bool Existed = std::filesystem::exists(Database);
    if (const std::string Error = CreateClientDatabase(Database); !Error.empty()) {
        std::cerr << "velahostra-setup: " << Error << "\n";
        return 1;
    }
    std::cout << (Existed ? "Kept the existing " : "Created ") << Database << "\n";
    // A desk set up now records what it issues (the records window shows it); an existing
    // Option.ini keeps its switches.
    if (NewOptions) {
        TIniFile Ini(Dir + "Option.ini");
        if (!Ini.WriteString("DoorlockOption", "SaveDoorlockRecord", "1")) {
            std::cerr << "velahostra-setup: cannot write " << Ini.FileName()
                      << "; check that the directory is writable and try again.\n";
            return 1;
        }
        std::cout << "Issue records are on (SaveDoorlockRecord=1 in " << Ini.FileName() << ")\n";
    }
    if (Allow && !WriteAllowedHosts(Dir + "Option.ini", *Allow))
        return 1;
    // Before the import, which names the desk in the records it copies.
    if (Desk && !WriteDeskName(Dir + "Option.ini", *Desk))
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
