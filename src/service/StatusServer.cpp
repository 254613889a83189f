/*
 * Serves the status page over HTTP with libmicrohttpd. TStatusPage ties the parts together: its
 * gate decides on each new connection, and its Answer builds the text for a path from a fresh
 * view. TStatusServer owns the daemon and hands it pointers to the two callbacks, which the C
 * functions Accept and Serve turn back into calls. All requests run on the daemon's own thread, so
 * the view function must be callable from there, and a slow one holds up the other connections.
 */
#include "service/StatusServer.h"

#include "config/LogFileUnit.h"
#include "config/SysOptionUnit.h"
#include "platform/IpAddress.h"
#include "platform/TcpServer.h"

#include <arpa/inet.h>
#include <cstring>
#include <microhttpd.h>
#include <netinet/in.h>
#include <stdexcept>

namespace {

// The library calls this for each new connection, with the address of the server's Admit member as
// Self. MHD_NO closes the connection.
MHD_Result Accept(void* Self, const sockaddr* Peer, socklen_t) {
    return static_cast<TStatusServer::TAdmit*>(Self)->operator()(Peer) ? MHD_YES : MHD_NO;
}

MHD_Result Reply(MHD_Connection* Connection, unsigned Code, const std::string& Type,
                 const std::string& Body) {
    // The library must copy the body: it is sent after Serve has returned, when the caller's
    // string is already gone.
    MHD_Response* Response = MHD_create_response_from_buffer(
        Body.size(), const_cast<char*>(Body.data()), MHD_RESPMEM_MUST_COPY);
    MHD_add_response_header(Response, MHD_HTTP_HEADER_CONTENT_TYPE, Type.c_str());
    MHD_add_response_header(Response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    MHD_add_response_header(Response, "X-Content-Type-Options", "nosniff");
    const MHD_Result Queued = MHD_queue_response(Connection, Code, Response);
    // Queueing takes its own reference to the response, so this gives up only ours. Without it
    // each reply would leak one.
    MHD_destroy_response(Response);
    return Queued;
}

// The library calls this more than once per request, and State carries the progress between the
// calls. Self is the address of the server's Page member.
MHD_Result Serve(void* Self, MHD_Connection* Connection, const char* Url, const char* Method,
                 const char*, const char*, size_t* UploadSize, void** State) {
    // The first call only announces the request; a body, if any, is never read.
    if (*State == nullptr) {
        // Only the address is used, as a mark that is not null; the value is never read, so all
        // requests can share it.
        static int Started;
        *State = &Started;
        return MHD_YES;
    }
    // Data of a request body has arrived. MHD_NO ends the connection without a reply.
    if (*UploadSize != 0)
        return MHD_NO;
    // HEAD takes the same path as GET; the library then sends the headers without the body.
    if (std::strcmp(Method, "GET") != 0 && std::strcmp(Method, "HEAD") != 0)
        return Reply(Connection, MHD_HTTP_METHOD_NOT_ALLOWED, "text/plain; charset=utf-8",
                     "only GET\n");
    const auto& Page = *static_cast<TStatusServer::TPage*>(Self);
    std::optional<TStatusServer::TAnswer> Answer;
    // An exception must not travel through the C library's frames, so it ends here as a 500 with
    // its message.
    try {
        // Url comes without the query string, so "/health?x=1" is answered as "/health".
        Answer = Page(Url);
    } catch (const std::exception& Error) {
        return Reply(Connection, MHD_HTTP_INTERNAL_SERVER_ERROR, "text/plain; charset=utf-8",
                     std::string(Error.what()) + "\n");
    }
    if (!Answer)
        return Reply(Connection, MHD_HTTP_NOT_FOUND, "text/plain; charset=utf-8",
                     "not found: /, /metrics or /health\n");
    // A "critical" health answer goes out with 200 as well, so a monitor has to read the status
    // from the body.
    return Reply(Connection, MHD_HTTP_OK, Answer->ContentType, Answer->Body);
}

} // namespace

TStatusServer::TStatusServer(int Port, const std::string& Address, TAdmit AAdmit, TPage APage)
    : Admit(std::move(AAdmit)), Page(std::move(APage)) {
    // Checked before the casts to uint16_t below, which would quietly turn 70000 into 4464.
    if (Port < 1 || Port > 65535)
        throw std::runtime_error("[SysOption] StatusPort " + std::to_string(Port) +
                                 " is outside 1-65535");
    // [SysOption] ListenAddress, as for the other ports.
    sockaddr_in V4{};
    // Declared outside the branches because Bound points to one of them until the daemon has
    // started.
    sockaddr_in6 V6{};
    const sockaddr* Bound = nullptr;
    unsigned Flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL;
    // With no address the daemon listens on every interface, for IPv4 and IPv6 alike. Otherwise
    // the address is tried as IPv4 first and then as IPv6; a host name is not looked up but
    // rejected.
    if (Address.empty()) {
        Flags |= MHD_USE_DUAL_STACK;
    } else if (::inet_pton(AF_INET, Address.c_str(), &V4.sin_addr) == 1) {
        V4.sin_family = AF_INET;
        V4.sin_port = htons(static_cast<uint16_t>(Port));
        Bound = reinterpret_cast<const sockaddr*>(&V4);
    } else if (::inet_pton(AF_INET6, Address.c_str(), &V6.sin6_addr) == 1) {
        V6.sin6_family = AF_INET6;
        V6.sin6_port = htons(static_cast<uint16_t>(Port));
        Bound = reinterpret_cast<const sockaddr*>(&V6);
        Flags |= MHD_USE_IPv6;
    } else {
        throw std::runtime_error("[SysOption] ListenAddress " + Address + " is no IP address");
    }
    // There are two calls because the options are variadic and the address option can only be
    // present or absent. Keep the limits the same in both. The size_t cast is needed, since
    // variadic arguments are not converted to the type the library reads. The daemon keeps the
    // addresses of Admit and Page, so this object must stay where it is.
    Daemon =
        Bound ? MHD_start_daemon(Flags, static_cast<uint16_t>(Port), &Accept, &Admit, &Serve, &Page,
                                 MHD_OPTION_SOCK_ADDR, Bound, MHD_OPTION_CONNECTION_LIMIT, 1000u,
                                 MHD_OPTION_CONNECTION_TIMEOUT, 5u,
                                 MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<size_t>(16 * 1024),
                                 MHD_OPTION_END)
              : MHD_start_daemon(Flags, static_cast<uint16_t>(Port), &Accept, &Admit, &Serve, &Page,
                                 MHD_OPTION_CONNECTION_LIMIT, 1000u, MHD_OPTION_CONNECTION_TIMEOUT,
                                 5u, MHD_OPTION_CONNECTION_MEMORY_LIMIT,
                                 static_cast<size_t>(16 * 1024), MHD_OPTION_END);
    if (!Daemon)
        throw std::runtime_error("the status page cannot listen on port " + std::to_string(Port) +
                                 " ([SysOption] StatusPort): is it in use?");
}

// Stopping the daemon waits for its thread, so no callback is still running when Admit and Page
// are destroyed.
TStatusServer::~TStatusServer() {
    if (Daemon)
        MHD_stop_daemon(Daemon);
}

// Connections can arrive as soon as the server is made, so Gate and View must be ready first; the
// order of the members in the class, not of this list, ensures that.
TStatusPage::TStatusPage(const TSysOption& Options, TLogFile& Log, TView AView)
    : Gate(Options, Log, true), View(std::move(AView)),
      Server(std::make_unique<TStatusServer>(
          Options.StatusPort, Options.ListenAddress,
          [this](const sockaddr* Peer) {
              const auto Address = TIpAddress::From(Peer);
              // Being on either list is enough. A peer whose address cannot be read is turned away
              // without a call to Refused, which needs an address.
              if (Address && (Gate.Allows(*Address) || Gate.MonitorOnly(*Address)))
                  return true;
              if (Address)
                  Gate.Refused(*Address, TRefusal::NotAllowed);
              return false;
          },
          [this](const std::string& Path) { return Answer(Path); })) {}

std::unique_ptr<TStatusPage> TStatusPage::Start(const TSysOption& Options, TLogFile& Log,
                                                TView View) {
    // Zero or a negative port means that no page is wanted, and nothing is logged.
    if (Options.StatusPort <= 0)
        return nullptr;
    // A page that cannot start does not stop the program: the reason is logged, and the caller
    // gets the same null as for a page that is switched off.
    try {
        auto Page = std::make_unique<TStatusPage>(Options, Log, std::move(View));
        Log.Write("状态页已在端口 " + std::to_string(Options.StatusPort) + " 上监听");
        return Page;
    } catch (const std::exception& Error) {
        Log.Write(std::string("状态页未能启动: ") + Error.what());
        return nullptr;
    }
}

// Paths must match exactly. View is called anew for each known path and not at all for others, and
// what it throws becomes Serve's 500.
std::optional<TStatusServer::TAnswer> TStatusPage::Answer(const std::string& Path) const {
    if (Path == "/")
        return TStatusServer::TAnswer{"text/html; charset=utf-8", RenderPage(View())};
    if (Path == "/metrics")
        return TStatusServer::TAnswer{"text/plain; version=0.0.4; charset=utf-8",
                                      RenderMetrics(View())};
    if (Path == "/health")
        return TStatusServer::TAnswer{"application/json", RenderHealth(View())};
    return std::nullopt;
}
