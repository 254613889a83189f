#pragma once

#include <functional>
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
    // Listens on Port (every address); throws std::runtime_error when it cannot.
    TStatusServer(int Port, TAdmit Admit, TPage Page);
    ~TStatusServer();
    TStatusServer(const TStatusServer&) = delete;
    TStatusServer& operator=(const TStatusServer&) = delete;

private:
    TAdmit Admit;
    TPage Page;
    MHD_Daemon* Daemon = nullptr;
};
