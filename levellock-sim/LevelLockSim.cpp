// A stand-in for the Level V3 card-encoder library: one encoder with one card slot, steered by
// LevelLockSim.ini and recording every call in LevelLockSim.journal. Both lie in the directory
// named by LEVELLOCK_SIM_DIR when set; else in the state directory of an installed build (the
// library's own directory is root's and read-only there); else beside the library.

#include "devices/MakeCard.h"
#include "platform/IniFile.h"
#include "platform/InstallLayout.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#define LV3_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr int Ok = 0;
constexpr int NotInitialized = 11;
constexpr int BadParameters = 12;
constexpr int UnsupportedCardType = 13;
constexpr int NoCard = 89;
constexpr int NoEncoder = 90;

std::string LibraryDir() {
    Dl_info Info{};
    if (::dladdr(reinterpret_cast<void*>(&LibraryDir), &Info) == 0 || !Info.dli_fname)
        return "./";
    std::string Path = Info.dli_fname;
    const size_t Slash = Path.rfind('/');
    return Slash == std::string::npos ? "./" : Path.substr(0, Slash + 1);
}

std::string SimulatorDir() {
    if (const char* Named = std::getenv("LEVELLOCK_SIM_DIR"); Named && *Named) {
        std::string Value = Named;
        return Value.back() == '/' ? Value : Value + "/";
    }
    const std::string State = InstallLayout::StateDir();
    if (!State.empty())
        return State.back() == '/' ? State : State + "/";
    return LibraryDir();
}

const std::string& Dir() {
    static const std::string Value = SimulatorDir();
    return Value;
}

// The simulator works in a directory others may write: it opens nothing through a link, never
// waits on a FIFO or device, and uses regular files alone. -1 when Path is none.
int OpenPlainFile(const std::string& Path, int Flags) {
    const int Fd = ::open(Path.c_str(), Flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    struct stat Info {};
    if (Fd >= 0 && (::fstat(Fd, &Info) != 0 || !S_ISREG(Info.st_mode))) {
        ::close(Fd);
        return -1;
    }
    return Fd;
}

// A journal line as text a terminal or a shell cannot take for anything else: bytes outside
// printable ASCII, and the backslash, as \xNN.
std::string Escaped(const std::string& Line) {
    std::string Out;
    for (const char C : Line) {
        const auto Byte = static_cast<unsigned char>(C);
        if (Byte < 0x20 || Byte >= 0x7F || C == '\\') {
            char Code[5];
            std::snprintf(Code, sizeof Code, "\\x%02x", Byte);
            Out += Code;
        } else {
            Out += C;
        }
    }
    return Out;
}

// Whether calls are journalled, as the newest read of the settings said.
std::atomic<bool> JournalOn{true};

// The encoder's settings, read anew at every call so a test or an operator can change them while
// the program runs.
struct TSettings {
    bool Connected = true;
    bool CardPresent = true;
    std::string CardId = "0A1B2C3D";
    std::int32_t FailInitialize = 0, FailSetAuthCode = 0, FailIssue = 0, FailRead = 0,
                 FailErase = 0;
    int DelayMs = 0;
    bool Journal = true;       // Journal=0: no journal lines (the benchmark's figures without them)
    std::string CardIdRefused; // a CardId that is not 0-8 letters and digits; the default is used

    // What a card's chip could hold: letters and digits, eight at most (an empty one reads as no
    // number).
    static bool ValidCardId(const std::string& Id) {
        return Id.size() <= 8 && std::all_of(Id.begin(), Id.end(), [](char C) {
                   return (C >= '0' && C <= '9') || (C >= 'A' && C <= 'Z') ||
                          (C >= 'a' && C <= 'z');
               });
    }

    // The file as it is now. A stat tells when it cannot have changed; otherwise its bytes are read
    // and parsed again only when they differ. A stat is trusted only once the file's time stamp is
    // clearly older than the read, since two writes within one clock tick leave the same stamp.
    static TSettings Read() {
        static std::mutex CacheMutex;
        static std::optional<TSettings> Cached;
        static std::string CachedBytes;
        static struct stat CachedStat {};
        static bool StatTrusted = false;
        static const std::string Path = Dir() + "LevelLockSim.ini";
        std::lock_guard Lock(CacheMutex);
        struct stat Now {};
        const bool Exists = ::stat(Path.c_str(), &Now) == 0;
        if (Cached && StatTrusted && SameFile(Exists ? &Now : nullptr, CachedStat)) {
            JournalOn = Cached->Journal;
            return *Cached;
        }
        timespec ReadAt{};
        ::clock_gettime(CLOCK_REALTIME, &ReadAt);
        std::string Bytes;
        if (const int Fd = OpenPlainFile(Path, O_RDONLY); Fd >= 0) {
            char Buffer[4096];
            for (ssize_t N; (N = ::read(Fd, Buffer, sizeof Buffer)) > 0;)
                Bytes.append(Buffer, static_cast<size_t>(N));
            ::close(Fd);
        }
        if (!Cached || Bytes != CachedBytes) {
            Cached = Parse(Path);
            CachedBytes = std::move(Bytes);
        }
        CachedStat = Exists ? Now : Missing();
        const double Age = static_cast<double>(ReadAt.tv_sec - Now.st_mtim.tv_sec) +
                           static_cast<double>(ReadAt.tv_nsec - Now.st_mtim.tv_nsec) / 1e9;
        StatTrusted = !Exists || Age > 0.05;
        JournalOn = Cached->Journal;
        return *Cached;
    }

    static bool SameFile(const struct stat* Now, const struct stat& Before) {
        if (!Now)
            return Before.st_ino == 0;
        return Now->st_ino == Before.st_ino && Now->st_dev == Before.st_dev &&
               Now->st_size == Before.st_size && Now->st_mtim.tv_sec == Before.st_mtim.tv_sec &&
               Now->st_mtim.tv_nsec == Before.st_mtim.tv_nsec &&
               Now->st_ctim.tv_sec == Before.st_ctim.tv_sec &&
               Now->st_ctim.tv_nsec == Before.st_ctim.tv_nsec;
    }

    static struct stat Missing() {
        struct stat None {};
        return None;
    }

    static TSettings Parse(const std::string& Path) {
        const TIniFile Ini(Path);
        TSettings S;
        S.Connected = Ini.ReadBool("Encoder", "Connected", true);
        S.CardPresent = Ini.ReadBool("Encoder", "CardPresent", true);
        const std::string CardId = Ini.ReadString("Encoder", "CardId", S.CardId);
        if (ValidCardId(CardId))
            S.CardId = CardId;
        else
            S.CardIdRefused = CardId;
        S.FailInitialize = Ini.ReadInteger("Encoder", "FailInitialize", 0);
        S.FailSetAuthCode = Ini.ReadInteger("Encoder", "FailSetAuthCode", 0);
        S.FailIssue = Ini.ReadInteger("Encoder", "FailIssue", 0);
        S.FailRead = Ini.ReadInteger("Encoder", "FailRead", 0);
        S.FailErase = Ini.ReadInteger("Encoder", "FailErase", 0);
        S.DelayMs = Ini.ReadInteger("Encoder", "DelayMs", 0);
        S.Journal = Ini.ReadBool("Encoder", "Journal", true);
        return S;
    }

    void Delay() const {
        if (DelayMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(DelayMs));
    }
};

// What the library and the card in its slot hold between calls.
struct TState {
    bool Initialized = false;
    bool Authorized = false;
    bool Blank = true;
    std::string Room, Start, End;
    bool Copy = false;
};

std::mutex StateMutex;
TState State;
std::atomic<int> CallsInside{0};

std::string Hex(const void* Data, size_t Size) {
    static const char Digits[] = "0123456789abcdef";
    std::string Out;
    const auto* Bytes = static_cast<const std::uint8_t*>(Data);
    for (size_t I = 0; I < Size; ++I) {
        Out += Digits[Bytes[I] >> 4];
        Out += Digits[Bytes[I] & 15];
    }
    return Out;
}

// Marks a call as inside the library; a call that finds another one inside is journalled with the
// prefix OVERLAP, which is what a real encoder would not survive.
class TCall {
public:
    TCall() : Overlap(CallsInside.fetch_add(1) > 0) {}
    ~TCall() { CallsInside.fetch_sub(1); }
    TCall(const TCall&) = delete;
    TCall& operator=(const TCall&) = delete;

    void Journal(const std::string& Line) const {
        if (!JournalOn)
            return;
        // A kept descriptor and one write per line; a journal removed or replaced meanwhile (as
        // tests do between steps) is started anew.
        static struct TFile {
            int Fd = -1;
            dev_t Device = 0;
            ino_t Inode = 0;
            ~TFile() {
                if (Fd >= 0)
                    ::close(Fd);
            }
        } File;
        static std::mutex JournalMutex;
        static const std::string Path = Dir() + "LevelLockSim.journal";
        std::lock_guard Lock(JournalMutex);
        struct stat Now {};
        if (File.Fd < 0 || ::lstat(Path.c_str(), &Now) != 0 || Now.st_ino != File.Inode ||
            Now.st_dev != File.Device) {
            if (File.Fd >= 0)
                ::close(File.Fd);
            File.Fd = OpenPlainFile(Path, O_WRONLY | O_APPEND | O_CREAT);
            if (File.Fd < 0 || ::fstat(File.Fd, &Now) != 0)
                return;
            File.Device = Now.st_dev;
            File.Inode = Now.st_ino;
        }
        const std::string Text = (Overlap ? "OVERLAP " : "") + Escaped(Line) + "\n";
        [[maybe_unused]] const ssize_t Written = ::write(File.Fd, Text.data(), Text.size());
    }

private:
    bool Overlap;
};

bool ValidTime(const char* Digits) {
    for (int I = 0; I < 12; ++I)
        if (Digits[I] < '0' || Digits[I] > '9')
            return false;
    const auto Number = [&](int From, int Count) {
        int Value = 0;
        for (int I = From; I < From + Count; ++I)
            Value = Value * 10 + (Digits[I] - '0');
        return Value;
    };
    const int Year = Number(0, 4), Month = Number(4, 2), Day = Number(6, 2);
    static const int MonthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (Year < 1900 || Month < 1 || Month > 12 || Day < 1 || Day > MonthDays[Month - 1])
        return false;
    if (Month == 2 && Day == 29 && !(Year % 4 == 0 && (Year % 100 != 0 || Year % 400 == 0)))
        return false;
    return Number(8, 2) < 24 && Number(10, 2) < 60;
}

// The card operations' common checks, in the order a real encoder meets them.
int CardReady(const TSettings& S, std::int32_t Fail) {
    if (!State.Initialized || !State.Authorized)
        return NotInitialized;
    if (!S.CardPresent)
        return NoCard;
    return Fail;
}

} // namespace

LV3_EXPORT std::int32_t LV3_InitializeSystem(std::int32_t LockTypeCode) {
    TCall Call;
    const TSettings S = TSettings::Read();
    std::lock_guard Lock(StateMutex);
    int Result = Ok;
    if (!S.Connected)
        Result = NoEncoder;
    else if (S.FailInitialize != 0)
        Result = S.FailInitialize;
    else if (LockTypeCode < 4 || LockTypeCode > 9)
        Result = UnsupportedCardType;
    State.Initialized = Result == Ok;
    State.Authorized = false;
    Call.Journal("LV3_InitializeSystem type=" + std::to_string(LockTypeCode) + " -> " +
                 std::to_string(Result));
    return Result;
}

LV3_EXPORT std::int32_t LV3_SetAuthCode(const std::uint8_t* AuthCode, std::uint32_t WorkSector,
                                        std::uint32_t R1, std::uint32_t R2, std::uint32_t R3,
                                        std::uint32_t R4, std::uint32_t R5, std::uint32_t R6) {
    TCall Call;
    const TSettings S = TSettings::Read();
    std::lock_guard Lock(StateMutex);
    int Result = !State.Initialized ? NotInitialized : S.FailSetAuthCode;
    State.Authorized = Result == Ok;
    Call.Journal("LV3_SetAuthCode auth=" + Hex(AuthCode, 16) +
                 " sector=" + std::to_string(WorkSector) + " rest=" + std::to_string(R1) + "," +
                 std::to_string(R2) + "," + std::to_string(R3) + "," + std::to_string(R4) + "," +
                 std::to_string(R5) + "," + std::to_string(R6) + " -> " + std::to_string(Result));
    return Result;
}

LV3_EXPORT std::int32_t LV3_IssueGuestCard(const std::uint8_t* RoomAddress,
                                           const std::uint8_t* Flags,
                                           const std::int16_t* NumberList,
                                           const std::uint8_t* Reserved, const char* StartTime,
                                           const char* EndTime, const std::uint8_t* CardOptions,
                                           std::int32_t Tail) {
    TCall Call;
    const TSettings S = TSettings::Read();
    S.Delay();
    std::lock_guard Lock(StateMutex);
    int Result = CardReady(S, S.FailIssue);
    if (Result == Ok) {
        static const std::uint8_t OnesFlags[8] = {1, 1, 1, 1, 1, 1, 1, 1};
        static const std::int16_t Numbers[9] = {1, 2, 3, 4, 5, 6, 7, 8, 0};
        static const std::uint8_t Zeros[3] = {0, 0, 0};
        const bool OptionsOk = CardOptions[0] == 1 && CardOptions[1] == 0 && CardOptions[2] == 4 &&
                               CardOptions[3] == 0 &&
                               (CardOptions[4] == 16 || CardOptions[4] == 0) &&
                               CardOptions[5] == 0 && CardOptions[6] == 16 && CardOptions[7] == 0;
        if (RoomAddress[0] != 1 || std::memcmp(Flags, OnesFlags, 8) != 0 ||
            std::memcmp(NumberList, Numbers, sizeof Numbers) != 0 ||
            std::memcmp(Reserved, Zeros, 3) != 0 || !ValidTime(StartTime) || !ValidTime(EndTime) ||
            !OptionsOk || Tail != 0)
            Result = BadParameters;
    }
    if (Result == Ok) {
        State.Blank = false;
        State.Room = Hex(RoomAddress, 4);
        State.Start.assign(StartTime, 12);
        State.End.assign(EndTime, 12);
        State.Copy = CardOptions[4] == 0;
    }
    Call.Journal("LV3_IssueGuestCard room=" + Hex(RoomAddress, 4) + " flags=" + Hex(Flags, 8) +
                 " numbers=" + Hex(NumberList, 18) + " reserved=" + Hex(Reserved, 3) +
                 " start=" + std::string(StartTime, 12) + " end=" + std::string(EndTime, 12) +
                 " options=" + Hex(CardOptions, 8) + " tail=" + std::to_string(Tail) + " -> " +
                 std::to_string(Result));
    return Result;
}

LV3_EXPORT std::int32_t LV3_ReadCardID(char* CardIdText) {
    TCall Call;
    const TSettings S = TSettings::Read();
    std::lock_guard Lock(StateMutex);
    const int Result = CardReady(S, Ok);
    if (Result != Ok) {
        Call.Journal("LV3_ReadCardID failed -> " + std::to_string(Result));
        return Result;
    }
    if (!S.CardIdRefused.empty())
        Call.Journal("LevelLockSim.ini: CardId " + S.CardIdRefused +
                     " refused (0 to 8 letters and digits); the card reads as " + S.CardId);
    // Eight characters fill the buffer with no terminator, as the real library does.
    std::memcpy(CardIdText, S.CardId.data(), S.CardId.size());
    if (S.CardId.size() < 8)
        CardIdText[S.CardId.size()] = '\0';
    Call.Journal("LV3_ReadCardID -> " + S.CardId);
    return Ok;
}

LV3_EXPORT std::int32_t LV3_ReadCardInfo(std::int32_t Mode, std::uint8_t* Field,
                                         char* CardInfoText) {
    TCall Call;
    const TSettings S = TSettings::Read();
    S.Delay();
    std::lock_guard Lock(StateMutex);
    const int Result = CardReady(S, S.FailRead);
    if (Result == Ok) {
        *Field = State.Blank ? 0 : 1;
        const std::string Info = State.Blank ? "blank"
                                             : "room=" + State.Room + " start=" + State.Start +
                                                   " end=" + State.End +
                                                   " copy=" + (State.Copy ? "1" : "0");
        std::snprintf(CardInfoText, 5000, "%s", Info.c_str());
    }
    Call.Journal("LV3_ReadCardInfo mode=" + std::to_string(Mode) + " -> " + std::to_string(Result));
    return Result;
}

LV3_EXPORT std::int32_t LV3_IssueBlankCard() {
    TCall Call;
    const TSettings S = TSettings::Read();
    S.Delay();
    std::lock_guard Lock(StateMutex);
    const int Result = CardReady(S, S.FailErase);
    if (Result == Ok) {
        State.Blank = true;
        State.Room.clear();
        State.Start.clear();
        State.End.clear();
        State.Copy = false;
    }
    Call.Journal("LV3_IssueBlankCard -> " + std::to_string(Result));
    return Result;
}

LV3_EXPORT std::int32_t LV3_BeepOk() {
    TCall Call;
    Call.Journal("LV3_BeepOk");
    return Ok;
}

LV3_EXPORT std::int32_t LV3_FreeSystem() {
    TCall Call;
    std::lock_guard Lock(StateMutex);
    State.Initialized = State.Authorized = false;
    Call.Journal("LV3_FreeSystem");
    return Ok;
}
