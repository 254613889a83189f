#pragma once

#include "config/InterfaceKind.h"
#include "handlers/MessageConventions.h"
#include "platform/TcpServer.h"
#include "service/KeyLinkServe.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class TConnectionGate;
class TDeskJobs;
class TStatusPage;
class TKeyLinkClient;
class TSysOption;

// What depends on the interface kind.
struct TInterfaceKindInfo {
    const char* Title;
    int TSysOption::*Port;
    const char* StartLine;
};
const TInterfaceKindInfo& KindInfo(TInterfaceKind Kind);
// Said when the server has stopped, for every kind.
extern const char* const StopLine;

// The kind's message handler, over the documented globals (LogFile, SysOption, the device of the
// kind, DoorlockRecordManager). Monitor: the address of a monitoring host the request comes from,
// which may ask for the status alone; empty for any other host.
std::unique_ptr<TMessageHandler> CreateHandler(TInterfaceKind Kind,
                                               const std::string& Monitor = {});

// Opens Server on the kind's port and [SysOption] ListenAddress; a port outside 1-65535 or an
// unreadable address fails as a bind does (ESocketError), never falling back to another.
void OpenInterfaceServer(TTcpServer& Server, const TSysOption& Options, int Port);

// The interface without any window: the kind's TCP server with its gate, serving each request
// with the kind's handler. The window program and velahostra-service both run one.
class TInterfaceService {
public:
    // Line receives the start and stop lines, on the thread that calls Start and Stop.
    TInterfaceService(TInterfaceKind Kind, std::function<void(const std::string&)> Line);
    // Stops if still open and waits for every connection thread.
    ~TInterfaceService();
    TInterfaceService(const TInterfaceService&) = delete;
    TInterfaceService& operator=(const TInterfaceService&) = delete;

    // Opens the server on the kind's port, then says the start line and starts what serves
    // beside it (the key link, the hotel link's jobs, the status page); a failure is logged and
    // throws ESocketError, without the start line.
    void Start();
    // After Start failed to open the port: tries once more; true when the port now listens (the
    // start line said, the rest started). Only the first failure is logged.
    bool RetryListen();
    // Closes the server once: stop listening, end every connection, wait up to 5000 ms for their
    // threads; then says the stop line. Throws EThreadTimeout, without the stop line, when
    // threads outlive the wait. Later calls do nothing.
    void Stop();
    // Reads AllowedHosts, MonitorHosts and the caps again (SIGHUP): connections accepted from now
    // on follow them; open ones are left as they are.
    void ReloadAdmission();

    TTcpServer& Server() { return *Listener; }
    // Every port that listens has a thread ready to accept on it (the door-lock port must
    // listen): what systemd's watchdog is told.
    bool Serving() const;
    // When the newest request was handled (milliseconds since the epoch); 0 before the first.
    // The door lock's count the key link's records and the hotel link's jobs too.
    std::int64_t LastRequestMs() const;

    // One request on one connection: the routine the server runs.
    void TCPServerExecute(TTcpConnection& Connection);

private:
    // The key link on [SysOption] KeyLinkPort, beside the door-lock port (none when 0); a port
    // that cannot be opened is logged, the door-lock port serves on.
    void StartKeyLink(const TSysOption& Options);
    void Listen();
    void StartBeside();
    // Whether the kind's port listens, in words for the status page.
    std::string ListeningWords() const;

    const TInterfaceKind Kind;
    const std::function<void(const std::string&)> Line;
    // Every gate made, the newest in use: each outlives the server, whose rules refer to it.
    std::vector<std::unique_ptr<TConnectionGate>> Gates;
    std::atomic<TConnectionGate*> Gate{nullptr};
    std::unique_ptr<TTcpServer> Listener;
    std::vector<std::unique_ptr<TConnectionGate>> KeyLinkGates;
    TKeyLinks KeyLinks;                            // before the server whose threads use it
    std::unique_ptr<TTcpServer> KeyLink;           // door-lock kind only
    std::unique_ptr<TKeyLinkClient> KeyLinkClient; // [SysOption] KeyLinkConnect
    std::unique_ptr<TDeskJobs> DeskJobs;           // on the shared ledger: the hotel link's keys
    std::unique_ptr<TStatusPage> StatusPage;       // [SysOption] StatusPort: this desk's own
    std::atomic<bool> Stopped{false};
    std::atomic<bool> ListenFailed{false};
    std::atomic<std::int64_t> LastRequest{0};
};
