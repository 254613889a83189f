// The hotel on one ledger (scripts/bench --only hotel): a key through velahostra-link against the
// same key through a desk's own link; 40 desks registered and idle (the link's and the ledger
// server's CPU, the status page's answer); 20 keys a second across 10 encoders.
#include "HotelBench.h"

#include "BenchSupport.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <libpq-fe.h>

using namespace Bench;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Runs a shell command to its end with Input on its standard input, and returns what it wrote to
// standard output and error together. popen gives one direction only, so the output goes through a
// file in the temporary directory. That file is named by this process's id alone, so two calls
// must not overlap.
std::string Run(const std::string& Command, const std::string& Input = "") {
    const std::string Out =
        fs::temp_directory_path() / ("velahostra-bench-run-" + std::to_string(::getpid()));
    FILE* Pipe = ::popen((Command + " >'" + Out + "' 2>&1").c_str(), "w");
    if (!Pipe)
        throw std::runtime_error("cannot run " + Command);
    std::fputs(Input.c_str(), Pipe);
    // pclose waits for the command to end, so the file is complete when it is read below.
    const int Status = ::pclose(Pipe);
    std::stringstream Said;
    Said << std::ifstream(Out).rdbuf();
    fs::remove(Out);
    // A command ended by a signal counts as failed too. The exception carries the command's
    // output, where the reason stands.
    if (!WIFEXITED(Status) || WEXITSTATUS(Status) != 0)
        throw std::runtime_error(Command + " failed: " + Said.str());
    return Said.str();
}

// The PMS's side of one key link: frames out, frames in, each answer matched to its request by
// its TI.
class TPms {
public:
    // A refused connection leaves Fd at -1 and throws nothing; Send then returns false, so Start
    // is where the caller learns of it.
    explicit TPms(int Port) : Fd(Connect(Port)) {}
    ~TPms() {
        if (Fd >= 0)
            ::close(Fd);
    }
    // Puts Body between the bytes 02 and 03. A partial send counts as a failure, and MSG_NOSIGNAL
    // turns a connection closed by the other side into a false result instead of a SIGPIPE that
    // would end the benchmark.
    bool Send(const std::string& Body) {
        const std::string Frame = "\x02" + Body + "\x03";
        return Fd >= 0 && ::send(Fd, Frame.data(), Frame.size(), MSG_NOSIGNAL) ==
                              static_cast<ssize_t>(Frame.size());
    }
    // Returns the next frame's body without its framing bytes, or nothing when Limit passes or the
    // connection ends. Bytes after the first complete frame stay in Pending, so a frame that
    // arrived together with an earlier one is returned before the socket is touched.
    std::optional<std::string> Next(std::chrono::milliseconds Limit) {
        const auto End = Clock::now() + Limit;
        for (;;) {
            if (const size_t Etx = Pending.find('\x03'); Etx != std::string::npos) {
                // The frame is expected to begin at index 0. For 02, "KA|ASOK|", 03 the closing
                // byte is at 9, so substr(1, 8) gives the eight characters between and ten bytes
                // are erased.
                std::string Body = Pending.substr(1, Etx - 1);
                Pending.erase(0, Etx + 1);
                return Body;
            }
            // Worked out anew on each turn, so Limit bounds the whole call even when a frame comes
            // in many pieces.
            const auto Left =
                std::chrono::duration_cast<std::chrono::milliseconds>(End - Clock::now());
            pollfd Wait{Fd, POLLIN, 0};
            if (Left.count() <= 0 || ::poll(&Wait, 1, static_cast<int>(Left.count())) <= 0)
                return std::nullopt;
            char Buffer[4096];
            const ssize_t N = ::recv(Fd, Buffer, sizeof Buffer, 0);
            if (N <= 0)
                return std::nullopt;
            Pending.append(Buffer, static_cast<size_t>(N));
        }
    }
    // LS, then the lock side's answers through its LA, then the PMS's LA.
    bool Start() {
        if (!Send("LS|DA240301|TI090000|"))
            return false;
        // Frames before the LA are read and dropped. At most 20 are looked at, each awaited for up
        // to 20 s, so a peer that talks on without an LA makes Start fail instead of hang.
        for (int I = 0; I < 20; ++I) {
            const auto Body = Next(20s);
            if (!Body)
                return false;
            if (Body->rfind("LA|", 0) == 0)
                return Send("LA|DA240301|TI090001|");
        }
        return false;
    }
    int Fd;

private:
    std::string Pending;
};

// A key for the encoder's room; Serial makes its identity (DA, TI) its own.
std::string Key(int Encoder, int Serial) {
    // Serial counts seconds from the first of the month: 1 gives DA240301 and TI000001, 500000
    // gives DA240306 and TI185320 (5 days, 18 h, 53 min, 20 s). The pairs repeat after 28 days,
    // which is 2,419,200 serials.
    char Stamp[32];
    std::snprintf(Stamp, sizeof Stamp, "DA2403%02d|TI%02d%02d%02d", 1 + Serial / 86400 % 28,
                  Serial / 3600 % 24, Serial / 60 % 60, Serial % 60);
    // The room has to be one that rooms.csv lists. HotelBench writes 1001 to 1040 there, so
    // Encoder 3 asks for RN1003 with KC3.
    return "KR|RN" + std::to_string(1000 + Encoder) + "|KTN|K#1|KC" + std::to_string(Encoder) +
           "|GA240301|GD990303|" + Stamp + "|";
}

// The value of field Id in a body, or an empty string when the field is not there. The separator
// is part of the search, so the same letters inside another field's value do not match. In
// "KR|RN1001|" it is found at 2, the value starts at 5 and ends before the next separator, or at
// the end of the body when none follows.
std::string Field(const std::string& Body, const std::string& Id) {
    const size_t At = Body.find("|" + Id);
    if (At == std::string::npos)
        return "";
    const size_t Start = At + 1 + Id.size();
    return Body.substr(Start, Body.find('|', Start) - Start);
}

// Keys one at a time on a link: each key's time in microseconds (negative: not OK).
std::vector<double> KeysInARow(TPms& Pms, int Encoder, int Count, int& Serial) {
    // One key is outstanding at a time, so a sample holds no wait behind this client's other keys.
    // Serial is advanced in the caller's variable, so later calls, on another link too, go on with
    // identities not used yet.
    std::vector<double> Samples;
    for (int I = 0; I < Count; ++I) {
        const auto Sent = Clock::now();
        Pms.Send(Key(Encoder, Serial++));
        const auto Answer = Pms.Next(30s);
        const double Us = std::chrono::duration<double, std::micro>(Clock::now() - Sent).count();
        // No answer within 30 s and an answer other than OK are both recorded as -1, so the result
        // has Count entries either way.
        Samples.push_back(Answer && Answer->rfind("KA|ASOK|", 0) == 0 ? Us : -1);
    }
    return Samples;
}

// The state the whole run shares. Roles is filled once from the output of velahostra-setup;
// StartHotel sets up the processes and ports each time and StopHotel ends the processes. Because
// they are owned here, a start that fails halfway leaves what is already running within
// StopHotel's reach.
struct THotel {
    fs::path Dir;
    TClusterState Ledger;
    // The root of the process tree that TreeCpu adds up for the ledger server's figures.
    pid_t Postmaster = 0;
    std::map<std::string, std::string> Roles; // name → connection string with its password file
    std::vector<std::unique_ptr<TProcess>> Desks;
    std::unique_ptr<TProcess> Link;
    int LinkPort = 0, StatusPort = 0;
};

// Gives a desk a directory of its own, with copies of the program and its library beside the two
// ini files. Both texts are continued by the caller: Options goes on inside [SysOption] and must
// open [DoorlockOption] itself, and Encoder goes on inside [Encoder].
void WriteDesk(const fs::path& Bin, const fs::path& Dir, const std::string& Options,
               const std::string& Encoder) {
    fs::create_directories(Dir);
    for (const char* File : {"velahostra-service", "libLevelLock.so"})
        fs::copy_file(Bin / File, Dir / File, fs::copy_options::overwrite_existing);
    // The stream is a temporary, so the file is written out and closed at the end of the
    // statement, before the caller starts the service.
    std::ofstream(Dir / "Option.ini")
        << "[SysOption]\r\nPassword=bench\r\nAllowedHosts=127.0.0.1\r\nMaxConnectionsPerHost=0\r\n"
        << Options;
    std::ofstream(Dir / "LevelLockSim.ini") << "[Encoder]\r\nJournal=0\r\n" << Encoder;
}

// Desks 1..Count on the ledger, each with its own encoder (EncoderNo 1..Count), and the link.
void StartHotel(const fs::path& Bin, THotel& Hotel, int Count, const std::string& Encoder) {
    // Desks are appended, so an earlier hotel has to be stopped first. Roles must already hold
    // bdesk1 to bdesk<Count> and blink, since at() throws for a missing name.
    for (int I = 1; I <= Count; ++I) {
        const fs::path Desk = Hotel.Dir / ("desk" + std::to_string(I));
        const int Port = FreePort();
        WriteDesk(Bin, Desk,
                  "DoorlockPortNo=" + std::to_string(Port) +
                      "\r\n[DoorlockOption]\r\nUseNativeDoorlockDb=1\r\nSaveDoorlockRecord=1\r\n"
                      "EncoderNo=" +
                      std::to_string(I) +
                      "\r\nRoomStore=" + Hotel.Roles.at("bdesk" + std::to_string(I)) + "\r\n",
                  Encoder);
        Hotel.Desks.push_back(std::make_unique<TProcess>((Desk / "velahostra-service").string(),
                                                         std::vector<std::string>{}, "/", false));
        // Each desk must accept connections before the next one starts, and all of them before the
        // link does, so a failure names the desk that caused it.
        if (!WaitAccepting(Port, 60s))
            throw std::runtime_error("desk " + std::to_string(I) + " did not start");
    }
    const fs::path Link = Hotel.Dir / "link";
    fs::create_directories(Link);
    Hotel.LinkPort = FreePort();
    Hotel.StatusPort = FreePort();
    std::ofstream(Link / "Option.ini")
        << "[SysOption]\r\nAllowedHosts=127.0.0.1\r\nMaxConnectionsPerHost=0\r\nKeyLinkPort="
        << Hotel.LinkPort << "\r\nStatusPort=" << Hotel.StatusPort
        << "\r\nKeyLinkAnswerSeconds=25\r\n[DoorlockOption]\r\nRoomStore="
        << Hotel.Roles.at("blink") << "\r\n";
    Hotel.Link = std::make_unique<TProcess>((Bin / "velahostra-link").string(),
                                            std::vector<std::string>{Link.string()}, "/", false);
    if (!WaitAccepting(Hotel.LinkPort, 60s))
        throw std::runtime_error("velahostra-link did not start listening");
}

// Ends the link before the desks it works with. After a stop the pointer and the list are empty,
// so a second call does nothing, which lets HotelBench call it once more on its way out.
void StopHotel(THotel& Hotel) {
    Hotel.Link.reset();
    Hotel.Desks.clear();
}

double Ms(double Us) {
    return Us / 1000.0;
}

// The page's answer time: p50 and the slowest of 20, in milliseconds.
std::pair<double, double> PageMs(int Port, const std::string& Path) {
    std::vector<double> Samples;
    for (int I = 0; I < 20; ++I) {
        const auto Start = Clock::now();
        const int Fd = Connect(Port);
        if (Fd < 0)
            return {-1, -1};
        // The request is HTTP/1.0 and the loop below reads until the server closes, so the time
        // covers connecting and the whole page, not just its first bytes.
        const std::string Request = "GET " + Path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
        ::send(Fd, Request.data(), Request.size(), MSG_NOSIGNAL);
        char Buffer[65536];
        while (::recv(Fd, Buffer, sizeof Buffer, 0) > 0) {
        }
        ::close(Fd);
        Samples.push_back(std::chrono::duration<double, std::milli>(Clock::now() - Start).count());
    }
    std::sort(Samples.begin(), Samples.end());
    // Of the 20 sorted samples, index 10 is the upper of the two middle ones.
    return {Samples[Samples.size() / 2], Samples.back()};
}

} // namespace

// The server's CPU while Count connections of the ledger's owner each send "select 1" every
// 4 s, spread over the 4 s, for For.
double NothingEvery4s(const THotel& Hotel, int Count, std::chrono::seconds For) {
    std::vector<PGconn*> Connections;
    for (int I = 0; I < Count; ++I) {
        Connections.push_back(PQconnectdb(Hotel.Ledger.ConnInfo("hotel").c_str()));
        if (PQstatus(Connections.back()) != CONNECTION_OK) {
            // The message belongs to the connection, so it is copied before PQfinish frees it. The
            // failed connection is in the list as well and needs PQfinish like the others.
            const std::string Why = PQerrorMessage(Connections.back());
            for (PGconn* Connection : Connections)
                PQfinish(Connection);
            throw std::runtime_error("the floor's connections could not be made: " + Why);
        }
    }
    const auto Ask = [&](PGconn* Connection) { PQclear(PQexec(Connection, "select 1")); };
    // One statement on each connection before the clock starts, so connecting and a backend's
    // first statement stay out of the figure.
    for (PGconn* Connection : Connections)
        Ask(Connection);
    const double Before = TreeCpu(Hotel.Postmaster);
    const auto Start = Clock::now();
    for (int Beat = 0; Clock::now() < Start + For; ++Beat) {
        // With 40 connections a beat is 100 ms and each connection's turn comes every 40 beats, so
        // every 4 s. The times are counted from Start, so a slow answer does not shift the later
        // beats.
        std::this_thread::sleep_until(Start + Beat * (4000ms / Count));
        Ask(Connections[static_cast<size_t>(Beat % Count)]);
    }
    // Read before the connections are closed, to leave the cost of ending the backends out.
    const double Spent = TreeCpu(Hotel.Postmaster) - Before;
    for (PGconn* Connection : Connections)
        PQfinish(Connection);
    return Spent;
}

int HotelBench(const fs::path& Bin, bool Quick) {
    char Template[] = "/tmp/velahostra-bench-h-XXXXXX";
    THotel Hotel;
    // mkdtemp writes the final name into Template, which is why that is an array and not a pointer
    // to a literal.
    Hotel.Dir = mkdtemp(Template);
    const std::string State = (Hotel.Dir / "ledger.env").string();
    const std::string Cluster = VELAHOSTRA_LEDGER_CLUSTER;
    if (std::system((Cluster + " start '" + State + "' >/dev/null").c_str()) != 0) {
        std::fprintf(stderr, "bench: no PostgreSQL cluster could be started\n");
        return 1;
    }
    Hotel.Ledger = ReadClusterState(State);
    // The first line of postmaster.pid is the server's process id, and that is all the extraction
    // reads.
    std::ifstream(Hotel.Ledger.Dir + "/data/postmaster.pid") >> Hotel.Postmaster;
    const int Desks = 40, Keyed = 10, Keys = Quick ? 50 : 300;
    const auto Idle = Quick ? 20s : 60s, Load = Quick ? 20s : 60s;
    int Failed = 0;
    try {
        Run("psql '" + Hotel.Ledger.ConnInfo("postgres") + "' -qc 'create database hotel'");
        {
            // The inner block closes the file before velahostra-setup reads it. Desk 3's line is
            // "1003,1,3,1": a floor of its own for each desk.
            std::ofstream Rooms(Hotel.Dir / "rooms.csv");
            Rooms << "PMS room,building,floor,room\n";
            for (int I = 1; I <= Desks; ++I)
                Rooms << 1000 + I << ",1," << I << ",1\n";
        }
        std::string Args = "--prepare-ledger '" + Hotel.Ledger.ConnInfo("hotel") + "' --link blink";
        for (int I = 1; I <= Desks; ++I)
            Args += " --desk bdesk" + std::to_string(I);
        const std::string Said = Run("'" + (Bin / "velahostra-setup").string() + "' " + Args +
                                     " --room-map '" + (Hotel.Dir / "rooms.csv").string() +
                                     "' --passfile-dir '" + Hotel.Dir.string() + "'");
        // A line with a tab holds a role's name and its connection string; other lines, such as
        // messages, are passed over. "bdesk3", tab, string becomes Roles["bdesk3"] with the path
        // of bdesk3.pgpass added.
        std::istringstream Lines(Said);
        for (std::string Line; std::getline(Lines, Line);)
            if (const size_t Tab = Line.find('\t'); Tab != std::string::npos)
                Hotel.Roles[Line.substr(0, Tab)] =
                    Line.substr(Tab + 1) +
                    " passfile=" + (Hotel.Dir / (Line.substr(0, Tab) + ".pgpass")).string();

        std::printf("%-58s %10s %10s %10s\n", "hotel link", "p50", "p99", "goal");
        // A key through a desk's own link (Client.mdb, the same encoder), then through the link.
        {
            const fs::path Own = Hotel.Dir / "own";
            const int Port = FreePort(), LinkPort = FreePort();
            WriteDesk(
                Bin, Own,
                "DoorlockPortNo=" + std::to_string(Port) +
                    "\r\nKeyLinkPort=" + std::to_string(LinkPort) +
                    "\r\n[DoorlockOption]\r\nUseNativeDoorlockDb=1\r\nSaveDoorlockRecord=1\r\n"
                    "EncoderNo=1\r\n",
                "");
            fs::copy_file(Bin / "velahostra-setup", Own / "velahostra-setup");
            // The input is the same word that WriteDesk set as Password. Both setup runs come
            // before the service is started on this directory.
            Run("'" + (Own / "velahostra-setup").string() + "' '" + Own.string() + "'", "bench\n");
            Run("'" + (Own / "velahostra-setup").string() + "' '" + Own.string() +
                "' --room-map '" + (Hotel.Dir / "rooms.csv").string() + "'");
            TProcess Desk((Own / "velahostra-service").string(), {}, "/", false);
            if (!WaitAccepting(LinkPort, 60s))
                throw std::runtime_error("the desk's own link did not start");
            TPms Pms(LinkPort);
            if (!Pms.Start())
                throw std::runtime_error("the desk's own link did not start the session");
            // Both sessions draw on this one counter, so no key in the comparison repeats an
            // identity.
            int Serial = 1;
            KeysInARow(Pms, 1, 10, Serial); // warm
            const TStats OwnKeys = Percentiles(KeysInARow(Pms, 1, Keys, Serial));

            StartHotel(Bin, Hotel, 1, "");
            TPms Hotels(Hotel.LinkPort);
            if (!Hotels.Start())
                throw std::runtime_error("the hotel link did not start the session");
            KeysInARow(Hotels, 1, 10, Serial);
            const TStats Through = Percentiles(KeysInARow(Hotels, 1, Keys, Serial));
            std::printf("%-58s %8.1f ms %7.1f ms %10s\n", "a key, desk's own link",
                        Ms(OwnKeys.P50Us), Ms(OwnKeys.P99Us), "");
            std::printf("%-58s %8.1f ms %7.1f ms %10s\n", "a key, through velahostra-link",
                        Ms(Through.P50Us), Ms(Through.P99Us), "");
            // The difference of the two percentiles, not a percentile of differences. The goal
            // column is printed for the reader; missing a goal does not change the exit code.
            std::printf("%-58s %8.1f ms %7.1f ms %10s\n", "added by the hotel link",
                        Ms(Through.P50Us - OwnKeys.P50Us), Ms(Through.P99Us - OwnKeys.P99Us),
                        "10 / 25");
            StopHotel(Hotel);
        }

        // 40 desks registered and idle: wake-ups, not polling. The server's own housekeeping,
        // without desks, first: what the desks cost is the difference.
        const double Per10 = 10.0 / std::chrono::duration<double>(Idle).count();
        const double Quiet = [&] {
            const double Before = TreeCpu(Hotel.Postmaster);
            std::this_thread::sleep_for(Idle);
            return (TreeCpu(Hotel.Postmaster) - Before) * Per10;
        }();
        StartHotel(Bin, Hotel, Desks, "");
        std::this_thread::sleep_for(10s); // every desk registered and reported
        // Asks from the database postgres, because a session in hotel would add its own
        // transactions to the counter being read.
        const auto Transactions = [&] {
            return std::stod(Run("psql '" + Hotel.Ledger.ConnInfo("postgres") +
                                 "' -Atc \"select xact_commit + xact_rollback from "
                                 "pg_stat_database where datname = 'hotel'\""));
        };
        // The order matters: this psql run ends before the CPU readings start, and the second one
        // comes after Busy is taken, so neither is charged to the desks.
        const double TransactionsBefore = Transactions();
        const double LinkBefore = TreeCpu(Hotel.Link->Id()),
                     ServerBefore = TreeCpu(Hotel.Postmaster);
        std::this_thread::sleep_for(Idle);
        const double Busy = (TreeCpu(Hotel.Postmaster) - ServerBefore) * Per10;
        std::printf("%-58s %8.3f s  %10s %10s\n", "40 desks idle: the link's CPU per 10 s",
                    (TreeCpu(Hotel.Link->Id()) - LinkBefore) * Per10, "", "0.05");
        std::printf("%-58s %8.3f s  %10s %10s\n", "the ledger's server CPU per 10 s, no desks",
                    Quiet, "", "");
        std::printf("%-58s %8.3f s  %10s %10s\n", "the ledger's server CPU per 10 s, 40 desks idle",
                    Busy, "", "");
        std::printf("%-58s %8.3f s  %10s %10s\n", "40 desks' beats and reports on the server",
                    Busy - Quiet, "", "0.05");
        std::printf("%-58s %8.0f    %10s %10s\n", "transactions per 10 s, 40 desks idle",
                    (Transactions() - TransactionsBefore) * Per10, "", "");
        for (const char* Path : {"/", "/metrics"}) {
            const auto [P50, Slowest] = PageMs(Hotel.StatusPort, Path);
            std::printf("%-58s %8.1f ms %7.1f ms %10s\n",
                        (std::string("status page ") + Path + " with 40 desks (p50, slowest of 20)")
                            .c_str(),
                        P50, Slowest, "20");
        }
        StopHotel(Hotel);
        {
            // What any statement costs the server when 40 idle connections each send one every
            // 4 s, a desk's beat: the floor under the desks' figure on this machine.
            const double Floor = NothingEvery4s(Hotel, Desks, Idle) * Per10;
            std::printf("%-58s %8.3f s  %10s %10s\n",
                        "40 connections each asking nothing every 4 s: server CPU", Floor, "", "");
        }

        // 20 keys a second across 10 encoders, each call of an encoder taking 25 ms.
        StartHotel(Bin, Hotel, Keyed, "DelayMs=25\r\n");
        {
            TPms Pms(Hotel.LinkPort);
            if (!Pms.Start())
                throw std::runtime_error("the hotel link did not start the session");
            // Far above the serials used so far. The longest load adds about 1,200, so no TI
            // occurs twice and TI alone can serve as the key of Sent.
            int Serial = 500000;
            const TStats Encoder = Percentiles(KeysInARow(Pms, 1, 20, Serial));
            std::map<std::string, Clock::time_point> Sent;
            std::vector<double> Samples;
            int Asked = 0, Answered = 0, Ok = 0;
            const auto Start = Clock::now();
            auto Next = Start;
            // Sending stops after Load, but the loop goes on for up to 30 s while keys are
            // unanswered.
            while (Clock::now() < Start + Load ||
                   (!Sent.empty() && Clock::now() < Start + Load + 30s)) {
                if (Clock::now() >= Next && Clock::now() < Start + Load) {
                    const std::string Request = Key(1 + Asked % Keyed, Serial++);
                    // Noted before the send, so the latency includes sending.
                    Sent[Field(Request, "TI")] = Clock::now();
                    Pms.Send(Request);
                    ++Asked;
                    // Advances from the planned time, not from now, so a late send is caught up
                    // and the rate stays at 20 a second. In turn, each of the 10 encoders gets a
                    // key every 500 ms.
                    Next += 50ms;
                }
                const auto Wait =
                    std::chrono::duration_cast<std::chrono::milliseconds>(Next - Clock::now());
                if (const auto Answer = Pms.Next(std::max(Wait, 1ms))) {
                    const auto Found = Sent.find(Field(*Answer, "TI"));
                    if (Found == Sent.end())
                        continue;
                    ++Answered;
                    // An answer that is not OK still counts as answered and still gives a latency
                    // sample.
                    Ok += Answer->rfind("KA|ASOK|", 0) == 0;
                    Samples.push_back(
                        std::chrono::duration<double, std::micro>(Clock::now() - Found->second)
                            .count());
                    Sent.erase(Found);
                }
            }
            const TStats Loaded = Percentiles(Samples);
            std::printf("%-58s %8.1f ms %7.1f ms %10s\n",
                        "a key alone through the link (the encoder's time)", Ms(Encoder.P50Us),
                        Ms(Encoder.P99Us), "");
            std::printf("%-58s %8.1f ms %7.1f ms %7.1f ms\n",
                        "20 keys/s across 10 encoders: each key's answer", Ms(Loaded.P50Us),
                        Ms(Loaded.P99Us), Ms(Encoder.P50Us) + 50);
            std::printf("%-58s %d asked, %d answered, %d OK\n", "20 keys/s across 10 encoders",
                        Asked, Answered, Ok);
            // Only missing answers fail the run; keys answered with something other than OK show
            // up in the printed count alone.
            Failed += Answered != Asked;
        }
        StopHotel(Hotel);
    } catch (const std::exception& Failure) {
        std::fprintf(stderr, "bench: the hotel rows stopped: %s\n", Failure.what());
        Failed = 1;
    }
    // After an exception the hotel may still be running. It has to end before the cluster its
    // desks are connected to, and the directory goes last because the processes and the cluster's
    // state file use it.
    StopHotel(Hotel);
    if (std::system((Cluster + " stop '" + State + "' >/dev/null 2>&1").c_str()) != 0)
        std::fprintf(stderr, "bench: the PostgreSQL cluster could not be removed\n");
    fs::remove_all(Hotel.Dir);
    return Failed ? 1 : 0;
}
