// velahostra-setup's steps on a desk's own files: Client.mdb and the outbox.
#include "setup/SetupSteps.h"

#include "platform/IniFile.h"
#include "platform/InstallLayout.h"
#include "store/RoomMap.h"
#include "store/local/ClientDatabase.h"
#include "store/outbox/LedgerOutbox.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace Setup {

std::optional<std::string> ReadMapFile(const std::string& Path, const char* What) {
    // Never a FIFO that blocks, a device without end or a link to somewhere else: a regular file
    // named as it is, of a room map's size.
    constexpr off_t Largest = 16 * 1024 * 1024;
    const int Fd = ::open(Path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat File {};
    std::string Why;
    if (Fd < 0)
        Why = errno == ELOOP ? "is a symbolic link; name the file itself" : std::strerror(errno);
    else if (::fstat(Fd, &File) != 0)
        Why = std::strerror(errno);
    else if (!S_ISREG(File.st_mode))
        Why = "is not a regular file";
    else if (File.st_size > Largest)
        Why = "is larger than 16 MiB; a room map is a line per room";
    std::string Text;
    if (Why.empty()) {
        char Buffer[65536];
        for (ssize_t Got; (Got = ::read(Fd, Buffer, sizeof Buffer)) != 0;) {
            if (Got < 0 || Text.size() + static_cast<size_t>(Got) > static_cast<size_t>(Largest)) {
                Why = Got < 0 ? std::strerror(errno) : "grew past 16 MiB while it was read";
                break;
            }
            Text.append(Buffer, static_cast<size_t>(Got));
        }
    }
    if (Fd >= 0)
        ::close(Fd);
    if (!Why.empty()) {
        std::cerr << "velahostra-setup: cannot read the " << What << " " << Path << ": " << Why
                  << ". Nothing was changed.\n";
        return std::nullopt;
    }
    return Text;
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
    // A desk on the shared ledger maps rooms by the ledger's map: one in Client.mdb would be used
    // by nothing.
    const TIniFile Options(Dir + "Option.ini");
    const std::string SystemFile = InstallLayout::SystemFile();
    const bool OnLedger =
        Options.ReadString("DoorlockOption", "SharedLedger", "") == "1" ||
        !Options.ReadString("DoorlockOption", "RoomStore", "").empty() ||
        (!SystemFile.empty() &&
         !TIniFile(SystemFile).ReadString("DoorlockOption", "RoomStore", "").empty());
    if (OnLedger) {
        std::cerr << "velahostra-setup: this desk's records are on the shared ledger, whose room "
                     "map the key link uses: load it there with velahostra-setup "
                     "--prepare-ledger ADMIN_CONNINFO --room-map FILE. Nothing was changed.\n";
        return 1;
    }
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

} // namespace Setup
