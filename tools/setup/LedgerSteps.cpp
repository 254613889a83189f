// velahostra-setup's steps on the shared ledger: its roles and rules, a desk's move onto it, the
// desk's password line.
#include "setup/SetupSteps.h"

#include "config/SysOptionUnit.h"
#include "platform/IniFile.h"
#include "platform/InstallLayout.h"
#include "platform/Privileges.h"
#include "store/RecordStore.h"
#include "store/RoomMap.h"
#include "store/ledger/PgConnInfo.h"
#include "store/ledger/PgRecordStore.h"
#include "store/local/ClientDatabase.h"
#include "store/provision/LedgerProvisioning.h"
#include "store/provision/SharedLedger.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace Setup {

// Checks a connection string and the server it names, and creates the ledger's tables there (or
// adds what an older version lacks). Nothing is written anywhere when it fails.
// Where the installed service reads its ledger password (its unit sets PGPASSFILE); empty in a
// program directory of its own.
std::string ServicePassFile() {
    // The password file sits beside the system file. Callers must test for the empty result, which
    // means there is no service file to write to or to mention.
    const std::string SystemFile = InstallLayout::SystemFile();
    return SystemFile.empty()
               ? std::string()
               : (std::filesystem::path(SystemFile).parent_path() / "pgpass").string();
}

// What to say when the ledger refused the login: where the password is looked for.
void PasswordHint(const std::exception& Error) {
    // The cast gives null for other kinds of exception, so callers can pass whatever they caught,
    // and only a refused login prints the hint.
    const auto* Setup = dynamic_cast<const ELedgerSetupError*>(&Error);
    if (!Setup || !Setup->LoginRefused)
        return;
    // libpq reads PGPASSFILE before it falls back to ~/.pgpass, so the hint names the file that
    // applies to this process.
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

namespace {

// Writes a role's .pgpass line to PassDir/NAME.pgpass (0600) and prints NAME<TAB>CONNINFO.
bool HandOut(const TDeskRole& Role, const std::string& PassDir) {
    const std::string File = (std::filesystem::path(PassDir) / (Role.Name + ".pgpass"));
    // O_TRUNC replaces the line of an earlier run, and O_NOFOLLOW refuses to write through a link.
    const int Fd = ::open(File.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
    const std::string Line = Role.PassFileLine + "\n";
    // The mode given to open applies only to a file it creates, so fchmod also narrows one that
    // was already there. It comes before the write, so the password is not put into a file others
    // may read. A short write counts as a failure.
    if (Fd < 0 || ::fchmod(Fd, 0600) != 0 ||
        ::write(Fd, Line.data(), Line.size()) != static_cast<ssize_t>(Line.size())) {
        std::cerr << "velahostra-setup: cannot write " << File << ": " << std::strerror(errno)
                  << "; run again to make a new password.\n";
        if (Fd >= 0)
            ::close(Fd);
        return false;
    }
    ::close(Fd);
    // Printed only after the file was written in full, so a listed role has its password file.
    std::cout << Role.Name << "\t" << Role.ConnInfo << "\n";
    return true;
}

// A map file's problems, said; true when there were any (nothing is then changed).
bool Refused(const std::vector<std::string>& Problems, const char* What) {
    // All problems are printed, so a map can be corrected in one go. What is the map's name, used
    // in each message.
    for (const auto& Problem : Problems)
        std::cerr << "velahostra-setup: " << What << " " << Problem << "\n";
    if (!Problems.empty())
        std::cerr << "velahostra-setup: the " << What << " was not loaded; nothing was changed.\n";
    return !Problems.empty();
}

} // namespace

// --prepare-ledger: the ledger's roles and rules, with an administrator's connection.
int PrepareLedgerFor(const std::string& Admin, TLedgerPlan Plan,
                     const std::vector<std::string>& Dropped, const std::string& PassDir,
                     const std::optional<std::string>& RoomMapText,
                     const std::optional<std::string>& WorkstationMapText) {
    // Both maps are read and judged before any connection is made, so a bad map leaves the ledger
    // as it was. Without a map text, Plan keeps what the caller put in it. Plan is a copy, so the
    // caller's own is not altered.
    if (RoomMapText) {
        TRoomMapFile File = ReadRoomMap(*RoomMapText);
        if (Refused(File.Problems, "room map"))
            return 1;
        Plan.RoomMap = std::move(File.Rooms);
    }
    if (WorkstationMapText) {
        TWorkstationMapFile File = ReadWorkstationMap(*WorkstationMapText);
        if (Refused(File.Problems, "workstation map"))
            return 1;
        Plan.WorkstationMap = std::move(File.Stations);
    }
    // The list holds pointers, so no vector is copied. Its type is spelled out because Dropped is
    // const and Plan's members are not, which stops the compiler from deducing one type.
    for (const std::vector<std::string>* Names :
         std::initializer_list<const std::vector<std::string>*>{&Plan.Desks, &Plan.Links, &Dropped})
        for (const auto& Name : *Names)
            if (!ValidDeskName(Name)) {
                // HandOut builds a file name from a role's name, where a slash would lead to
                // another directory. Colon and backslash have a meaning of their own in a .pgpass
                // line.
                std::cerr << "velahostra-setup: \"" << Name
                          << "\" is no desk or link name: 1 to 63 bytes, no control characters, "
                             "no /, : or \\. Nothing was changed.\n";
                return 1;
            }
    try {
        // Roles are dropped before anything is prepared.
        for (const auto& Name : Dropped) {
            DropDesk(Admin, Name);
            std::cout << "The role " << Name
                      << " can no longer log in; its open connections were ended\n";
        }
        // A call that names only desks to drop is done here. With no names at all it goes on, so
        // the ledger's rules can be prepared without handing out a role.
        if (Plan.Desks.empty() && Plan.Links.empty() && !Dropped.empty())
            return 0;
        const TPreparedLedger Prepared = PrepareLedger(Admin, Plan);
        for (const auto& Foreign : Prepared.Dropped)
            std::cout << "Not the ledger's, " << Foreign << "\n";
        std::cout << "Hotel time zone: " << Prepared.TimeZone << " (" << Prepared.ZoneFrom
                  << "); room times are judged in it, whatever a desk's connection sets\n";
        // A RowsPerHour of 0 or less is shown as no bound.
        std::cout << "Records per desk and hour: "
                  << (Prepared.RowsPerHour > 0 ? std::to_string(Prepared.RowsPerHour)
                                               : std::string("no bound"))
                  << "; connections per desk role: " << Plan.ConnectionLimit << "\n";
        std::cout << "Checked: no desk role can create anything in the database (no CREATE or "
                     "TEMPORARY on it, no CREATE on any schema)\n";
        if (Plan.RoomMap)
            std::cout << "Room map: " << Plan.RoomMap->size() << " rooms on the ledger\n";
        if (Plan.WorkstationMap)
            std::cout << "Workstation map: " << Plan.WorkstationMap->size()
                      << " workstations on the ledger\n";
        // The roles exist by now, so a file that cannot be written ends the run with their
        // passwords not all handed out. That is why HandOut's message asks for another run, which
        // makes new ones.
        for (const auto* Roles : {&Prepared.Desks, &Prepared.Links})
            for (const auto& Role : *Roles)
                if (!HandOut(Role, PassDir))
                    return 1;
        // The closing message goes to standard error, apart from the role lines on standard
        // output.
        std::cerr << "The ledger is prepared (schema version " << LedgerSchemaVersion << ")";
        if (!Prepared.Desks.empty() || !Prepared.Links.empty())
            std::cerr << "; each new password is in its .pgpass file in " << PassDir;
        std::cerr << "\n";
        return 0;
    } catch (const std::exception& Error) {
        std::cerr << "velahostra-setup: cannot prepare the ledger: " << Error.what()
                  << "\n  Run it with a superuser's connection string. Nothing was changed.\n";
        PasswordHint(Error);
        return 1;
    }
}

namespace {

// Appends to Target those of Lines it does not hold yet (made 0600 if new; never through a
// link); Owner: the user who gets a new file (the service's), or none. Returns why it could not.
std::string AppendPassLines(const std::string& Target, std::vector<std::string> Lines,
                            const passwd* Owner, bool& Already) {
    // A file that does not exist yet reads as no lines, so all of Lines stay. Whole lines are
    // compared, and a match is taken out of Lines however often it occurs there. Lines is a copy,
    // so the caller can pass the same set again for a second file.
    std::ifstream Old(Target);
    for (std::string Each; std::getline(Old, Each);)
        Lines.erase(std::remove(Lines.begin(), Lines.end(), Each), Lines.end());
    // With nothing to add, the file is not opened for writing, and its mode and owner stay as they
    // are.
    Already = Lines.empty();
    if (Already)
        return {};
    const int Fd = ::open(Target.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW, 0600);
    std::string Text;
    for (const auto& Line : Lines)
        Text += Line + "\n";
    // libpq ignores a password file that group or others can read, so the mode is set on an
    // existing file too, and before the passwords go in. The lines are written in one call, and a
    // short write is a failure.
    bool Done = Fd >= 0 && ::fchmod(Fd, 0600) == 0 &&
                ::write(Fd, Text.data(), Text.size()) == static_cast<ssize_t>(Text.size());
    // Ownership is handed over last, after the write succeeded. It is applied to a file that
    // already existed as well.
    if (Done && Owner)
        Done = ::fchown(Fd, Owner->pw_uid, Owner->pw_gid) == 0;
    // Taken before close, which may overwrite errno.
    const int Error = errno;
    if (Fd >= 0)
        ::close(Fd);
    return Done ? std::string() : "cannot write " + Target + ": " + std::strerror(Error);
}

} // namespace

// --password-file: the desk's .pgpass lines (one per server it may use) where the programs find
// them; --desk-user: also in that user's own ~/.pgpass, for the window the clerk runs.
bool InstallPassword(const std::string& From, const std::string& DeskUser) {
    std::ifstream In(From);
    std::vector<std::string> Lines;
    // A .pgpass line is host:port:database:user:password, so it has at least four colons:
    // "db1:5432:ledger:desk1:pw" is kept, while a blank line or a plain remark is passed over. A
    // file that cannot be opened gives no lines and ends in the same message.
    for (std::string Line; std::getline(In, Line);)
        if (std::count(Line.begin(), Line.end(), ':') >= 4)
            Lines.push_back(Line);
    if (Lines.empty()) {
        std::cerr << "velahostra-setup: " << From
                  << " holds no .pgpass line; use the file --prepare-ledger wrote.\n";
        return false;
    }
    // Checked before the first write, so a refused call leaves no password file changed.
    if (!DeskUser.empty() && ::geteuid() != 0) {
        std::cerr << "velahostra-setup: --desk-user is for root; as the desk's user, "
                     "--password-file alone writes your own ~/.pgpass. Nothing was changed.\n";
        return false;
    }
    const std::string Service = ServicePassFile();
    std::string Target;
    // Root writes the service's file when there is one. Other users, and root without an installed
    // service, write to the .pgpass under HOME.
    if (::geteuid() == 0 && !Service.empty()) {
        Target = Service;
    } else if (const char* Home = std::getenv("HOME")) {
        Target = std::string(Home) + "/.pgpass";
    } else {
        std::cerr << "velahostra-setup: no home directory for ~/.pgpass.\n";
        return false;
    }
    bool Already = false;
    // Only the service's file gets an owner. If that user does not exist, getpwnam gives null and
    // the ownership step is skipped.
    const std::string Why = AppendPassLines(
        Target, Lines, Target == Service ? ::getpwnam("velahostra") : nullptr, Already);
    if (!Why.empty()) {
        std::cerr << "velahostra-setup: " << Why << "\n";
        return false;
    }
    std::cout << (Already ? "The password is already in " : "The desk's password is in ") << Target
              << (Already ? "" : " (mode 0600)") << "\n";
    // Lets later ledger connections made by this same process find the password just stored. A
    // PGPASSFILE the caller has set is left alone.
    if (Target == Service && !std::getenv("PGPASSFILE"))
        ::setenv("PGPASSFILE", Service.c_str(), 1);
    if (!DeskUser.empty()) {
        // Written as that user: nothing in their home is written with root's rights.
        const std::string Failed = AsUser(DeskUser, [&] {
            // HOME is read again inside the callback, because the value used above belongs to
            // whoever started setup.
            const char* Home = std::getenv("HOME");
            if (!Home || !*Home)
                return std::string("the user has no home directory");
            bool Kept = false;
            const std::string Own = std::string(Home) + "/.pgpass";
            // No owner is passed, since the file is already created under the desk user's own
            // account.
            const std::string Refused = AppendPassLines(Own, Lines, nullptr, Kept);
            if (Refused.empty())
                std::cout << (Kept ? "The password is already in " : "The desk's password is in ")
                          << Own << (Kept ? "" : " (mode 0600, " + DeskUser + "'s)") << " for "
                          << DeskUser << "'s window\n"
                          << std::flush;
            return Refused;
        });
        // The first file stays written when this part fails. Running the command again is
        // harmless: AppendPassLines finds the lines there and adds nothing.
        if (!Failed.empty()) {
            std::cerr << "velahostra-setup: --desk-user " << DeskUser << ": " << Failed << "\n";
            return false;
        }
    }
    return true;
}

// Judges the string, then the network rule, and only then asks the server for its version. The
// connection string is not stored here; WriteRoomStore does that.
bool PrepareRoomStore(const std::string& ConnInfo, bool InsecureNetwork) {
    if (const std::string Why = PgConnInfo::Refusal(ConnInfo); !Why.empty()) {
        std::cerr << "velahostra-setup: the connection string is not taken: " << Why
                  << ". Nothing was changed.\n";
        return false;
    }
    // For a server elsewhere, sslmode=verify-full without sslrootcert is refused, and so is
    // sslrootcert without verification. InsecureNetwork waives both. The search for sslrootcert
    // tests only that the word occurs in the string, not that the file exists.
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
        // Three cases: if the program needs version 7, a ledger at 3 is refused, one at 0 gets its
        // tables created below, and one at 7 or 8 is used as it stands.
        if (Version > 0 && Version < LedgerSchemaVersion) {
            std::cerr << "velahostra-setup: the ledger was prepared by an older version (schema "
                      << Version << ", this one needs " << LedgerSchemaVersion
                      << "): run velahostra-setup --prepare-ledger with the administrator's "
                         "connection first. Nothing was changed.\n";
            return false;
        }
        if (Version == 0)
            CreateLedgerSchema(ConnInfo);
        // The redacted form is printed because a connection string may contain a password.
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

// Stores ConnInfo as given, without checking it; the checks are in PrepareRoomStore.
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
    // Dir is joined to the file name without a separator, so it must end in a slash: "/srv/desk/"
    // gives "/srv/desk/Option.ini".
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
    // A desk without a database of its own has nothing to import, which counts as success.
    if (!std::filesystem::exists(Database))
        return true;
    try {
        // The options are loaded for the desk name the imported records are to carry. With
        // DeskName empty, ThisDesk() supplies one.
        TSysOption Options(Dir + "Option.ini");
        Options.Load();
        const TLedgerImport Done = ImportClientDatabase(
            ConnInfo, Database,
            Options.DeskName.empty() ? TPgRecordStore::ThisDesk() : Options.DeskName);
        std::cout << "Imported " << Database << ": rooms " << Done.RoomsAdded << " added, "
                  << Done.RoomsNewer << " newer here, " << Done.RoomsKept
                  << " kept (the ledger's were as new); issue records " << Done.RecordsCopied
                  << " copied, " << Done.RecordsPresent << " already there\n";
        // Rows that could not be imported are listed but do not make the step fail.
        for (const auto& Row : Done.Skipped)
            std::cout << "  not imported: " << Row << "\n";
    } catch (const std::exception& Error) {
        // Only the import is undone; the three switches written above stay set. A repeated run
        // writes the same values again and then retries the import.
        std::cerr << "velahostra-setup: the import of " << Database
                  << " failed and was undone: " << Error.what()
                  << "\n  RoomStore is written; run the same command again to import.\n";
        PasswordHint(Error);
        return false;
    }
    return true;
}

} // namespace Setup
