#pragma once
// What the benchmark's parts share: processes, ports and timed requests on 127.0.0.1.

#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

namespace Bench {

using Clock = std::chrono::steady_clock;

struct TStats {
    double P50Us = 0, P99Us = 0, Rps = 0;
    size_t Count = 0;
};

int FreePort();
// A connection to 127.0.0.1:Port with Nagle off; -1 when refused.
int Connect(int Port);
// Sends one request and reads its response; false when the connection ended first or the
// answer is not a success.
bool Exchange(int Fd, const std::string& Request, std::string& Pending);
bool WaitAccepting(int Port, std::chrono::milliseconds Limit);
// One request on a new connection; its latency in microseconds, or a negative number when it
// failed.
double TimedRequest(int Port, const std::string& Request);
// p50 and p99 of the samples (microseconds), and the rate one client making them in a row reaches.
TStats Percentiles(std::vector<double> Samples);

// CPU seconds of a process and its children, running or ended (the postmaster and its
// backends), from /proc.
double TreeCpu(pid_t Root);

// What tests/ledger/cluster start wrote to its state file.
struct TClusterState {
    std::string Dir, Port, PassFile;
    // A connection string to Database as the cluster's login.
    std::string ConnInfo(const std::string& Database) const {
        return "host=127.0.0.1 port=" + Port + " user=ledger dbname=" + Database +
               " passfile=" + PassFile;
    }
};
TClusterState ReadClusterState(const std::string& Path);

// A program started by the benchmark, its output discarded; stopped (SIGTERM, then SIGKILL) when
// it goes.
class TProcess {
public:
    TProcess(const std::string& Exe, const std::vector<std::string>& Args, const std::string& Dir,
             bool Offscreen);
    ~TProcess() { Stop(); }
    TProcess(const TProcess&) = delete;
    TProcess& operator=(const TProcess&) = delete;
    void Stop(int Signal = 15);
    pid_t Id() const { return Pid; }
    long RssKiB() const { return StatusKiB("VmRSS:"); }
    // The most resident memory the process ever had.
    long PeakKiB() const { return StatusKiB("VmHWM:"); }

private:
    long StatusKiB(const std::string& Field) const;

    pid_t Pid = -1;
};

} // namespace Bench
