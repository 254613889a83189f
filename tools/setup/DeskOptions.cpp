// velahostra-setup's steps on Option.ini and the system's files: who may connect, the desk's
// name, the password, the autostart entry.
#include "setup/SetupSteps.h"

#include "config/AdminPassword.h"
#include "config/SysOptionUnit.h"
#include "platform/IniFile.h"
#include "platform/InstallLayout.h"
#include "platform/Privileges.h"
#include "service/ConnectionGate.h"

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <iostream>
#include <pwd.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace Setup {

// One line from the terminal without echo.
std::string AskHidden(const char* Prompt) {
    // The prompt goes to standard error, which keeps it out of redirected output.
    std::cerr << Prompt << std::flush;
    termios Old{};
    tcgetattr(STDIN_FILENO, &Old);
    termios Quiet = Old;
    // Only the echo is switched off, so line editing such as backspace still works. TCSAFLUSH
    // throws away keys typed before the prompt, so they cannot end up in the password.
    Quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &Quiet);
    std::string Line;
    // At end of input Line stays empty, which ReadPassword refuses later on.
    std::getline(std::cin, Line);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &Old);
    // The user's own Enter was not echoed, so the line break is supplied here.
    std::cerr << "\n";
    return Line;
}

// A terminal is asked twice, while a pipe or file gives one line without a repeat. Password may
// have been changed even when the result is false, so callers may use it on true only.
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
    // Tested after trimming, so input that Trim reduces to nothing is refused as well.
    if (Password.empty()) {
        std::cerr << "velahostra-setup: an empty password is not accepted here; nothing was "
                     "changed.\n";
        return false;
    }
    return true;
}

// Writes AllowedHosts (or MonitorHosts); refuses a list with an entry that is no address or range.
bool WriteHostList(const std::string& OptionFile, const std::string& List, mode_t Widest,
                   const char* Key) {
    // The whole list is judged before the file is touched: one bad entry refuses all of it, and
    // the message names each bad entry at once.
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
    // Any other key is treated as a list of monitoring hosts, in the comment written and in the
    // message printed.
    const bool Allowed = std::string(Key) == "AllowedHosts";
    // rfind from position 0 is a test for a prefix. A list built by WithThisComputer begins with
    // LocalHostsOnly and gets the first wording for AllowedHosts; a list that starts otherwise
    // gets the second.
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
    // The cast matters where char is signed: bytes of UTF-8 letters would be negative, thus below
    // 0x20, and a name with an umlaut would be refused.
    const bool Printable = std::none_of(Name.begin(), Name.end(), [](char C) {
        return static_cast<unsigned char>(C) < 0x20 || C == 0x7F;
    });
    // The limit counts bytes, not characters: 33 two-byte letters make 66 bytes and are refused.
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

// The system file and its directory are root's and readable by everyone, whatever the umask or
// an older setup left: a service user that cannot read who may connect serves this computer alone
// (and a ledger desk has no ledger). Says so when the owner of Dir still cannot read the file.
bool PublishSystemFile(const std::string& SystemFile, const std::string& Dir) {
    const std::string Parent = std::filesystem::path(SystemFile).parent_path().string();
    // The directory comes first, then the file. Both must already belong to root; ownership is
    // checked and never changed here.
    for (const auto& [Path, Mode] : {std::pair{Parent, 0755}, std::pair{SystemFile, 0644}}) {
        // O_NOFOLLOW refuses a link in the last part of the path, and O_NONBLOCK keeps the open
        // from hanging on a pipe. The owner check and the mode change then use this descriptor, so
        // both concern the same object even if the path is replaced meanwhile.
        const int Fd = ::open(Path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        struct stat Info {};
        const bool Fixed = Fd >= 0 && ::fstat(Fd, &Info) == 0 && Info.st_uid == 0 &&
                           ::fchmod(Fd, static_cast<mode_t>(Mode)) == 0;
        if (Fd >= 0)
            ::close(Fd);
        if (!Fixed) {
            // The mode is printed in octal, 0755 as 755, and std::dec puts the stream back for
            // later numbers.
            std::cerr << "velahostra-setup: cannot make " << Path << " root's and readable (mode "
                      << std::oct << Mode << std::dec
                      << "); check that it is root's own and not a link, then run setup again.\n";
            return false;
        }
    }
    // Whether the owner can read the file is tried out in a child, because dropping root's rights
    // there leaves the parent's untouched. _exit keeps the child from flushing output buffers
    // copied from the parent, which would print their text twice.
    const pid_t Child = ::fork();
    if (Child == 0) {
        if (!BecomeOwnerOf(Dir).empty())
            ::_exit(0); // no directory yet, so no owner to read it

        // A real open also tests the directories on the way, which the modes of the file and its
        // parent do not show.
        const int Fd = ::open(SystemFile.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        ::_exit(Fd >= 0 ? 0 : 1);
    }
    int Status = 0;
    // A failed fork or wait, a child ended by a signal and exit code 1 all count as unreadable.
    // The modes set above stay in place.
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
    // The home directory comes from the user database by real user id, not from the HOME variable.
    const passwd* User = ::getpwuid(::getuid());
    if (!User || !User->pw_dir) {
        std::cerr << "velahostra-setup: cannot find your home directory.\n";
        return 1;
    }
    const std::filesystem::path Folder = std::filesystem::path(User->pw_dir) / ".config/autostart";
    std::error_code Error;
    // Its error is not tested on its own: without the folder the copy below fails too and sets
    // Error again.
    std::filesystem::create_directories(Folder, Error);
    // Overwriting lets a repeated run refresh the entry instead of failing on the existing file.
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

} // namespace Setup
