#pragma once

#include "service/ConnectionGate.h"
#include "service/StatusPage.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

struct MHD_Daemon;
struct sockaddr;

// The read-only HTTP status page's server (libmicrohttpd): GET and HEAD only, each request bounded
// in size (16 KiB with its headers), time (5 s) and the connections open at once (1000); a host
// Admit refuses is closed before a byte of its request is read. The page cannot change anything.
class TStatusServer {
public:
    struct TAnswer {
        std::string ContentType, Body;
    };
    // Page: the answer for a path, or nullopt (404). Called on the server's thread.
    using TPage = std::function<std::optional<TAnswer>(const std::string& Path)>;
    using TAdmit = std::function<bool(const sockaddr* Peer)>;
    // Listens on Port of Address (empty: every address); throws std::runtime_error when it
    // cannot.
    TStatusServer(int Port, const std::string& Address, TAdmit Admit, TPage Page);
    ~TStatusServer();
    TStatusServer(const TStatusServer&) = delete;
    TStatusServer& operator=(const TStatusServer&) = delete;

private:
    TAdmit Admit;
    TPage Page;
    MHD_Daemon* Daemon = nullptr;
};

// [SysOption] StatusPort's page, metrics and health check of View, for the hosts of AllowedHosts
// and MonitorHosts (others are refused and logged as on the other ports).
class TStatusPage {
public:
    using TView = std::function<TStatusView()>;
    // None when StatusPort is 0; one that cannot listen is logged, and none is returned.
    static std::unique_ptr<TStatusPage> Start(const TSysOption& Options, TLogFile& Log, TView View);
    TStatusPage(const TSysOption& Options, TLogFile& Log, TView View);

private:
    std::optional<TStatusServer::TAnswer> Answer(const std::string& Path) const;
    TConnectionGate Gate;
    const TView View;
    std::unique_ptr<TStatusServer> Server; // last: it calls the members above
};
