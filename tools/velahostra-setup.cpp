// velahostra-setup DIR [--reset-password]
// Provisions a program directory: creates Client.mdb when it is missing and sets the initial
// administrator password in Option.ini.

#include "config/AdminPassword.h"
#include "config/SysOptionUnit.h"
#include "store/ClientDatabase.h"

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <termios.h>
#include <unistd.h>

namespace {

int Usage() {
    std::cerr << "usage: velahostra-setup DIR [--reset-password]\n"
                 "  Creates DIR/Client.mdb when it is missing and sets the administrator\n"
                 "  password in DIR/Option.ini (asked twice on a terminal, else one line read\n"
                 "  from standard input). An existing password is kept unless --reset-password.\n";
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

} // namespace

int main(int Argc, char** Argv) {
    std::string Dir;
    bool Reset = false;
    for (int I = 1; I < Argc; ++I) {
        const std::string Arg = Argv[I];
        if (Arg == "--reset-password")
            Reset = true;
        else if (Arg.rfind("-", 0) == 0 || !Dir.empty())
            return Usage();
        else
            Dir = Arg;
    }
    if (Dir.empty())
        return Usage();
    if (!std::filesystem::is_directory(Dir)) {
        std::cerr << "velahostra-setup: " << Dir << " is not a directory.\n";
        return 1;
    }
    if (Dir.back() != '/')
        Dir += '/';

    const std::string Database = Dir + "Client.mdb";
    const bool Existed = std::filesystem::exists(Database);
    if (const std::string Error = CreateClientDatabase(Database); !Error.empty()) {
        std::cerr << "velahostra-setup: " << Error << "\n";
        return 1;
    }
    std::cout << (Existed ? "Kept the existing " : "Created ") << Database << "\n";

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
