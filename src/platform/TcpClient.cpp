/*
 * Opens outgoing TCP connections and splits "host:port" texts. ConnectTcp looks the name up, then
 * has ConnectOne try the addresses in order until one answers, and wraps that socket in a
 * connection object. One deadline is fixed before the lookup and shared by the attempts, so a slow
 * address leaves less time for those after it.
 */
#include "platform/TcpClient.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// One address, within the deadline: the connected socket, or -1 with Why.
int ConnectOne(const addrinfo& Address, std::chrono::steady_clock::time_point Deadline,
               std::string& Why) {
    // Non-blocking, so connect returns at once, usually with EINPROGRESS, and poll can limit the
    // wait.
    const int Fd = ::socket(Address.ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (Fd < 0) {
        Why = std::strerror(errno);
        return -1;
    }
    if (::connect(Fd, Address.ai_addr, Address.ai_addrlen) != 0 && errno != EINPROGRESS) {
        Why = std::strerror(errno);
        ::close(Fd);
        return -1;
    }
    pollfd Wait{Fd, POLLOUT, 0};
    // Once the deadline has passed this is negative, which poll would take as waiting without
    // limit; the clamp to 0 below makes it a single check.
    const auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(
        Deadline - std::chrono::steady_clock::now());
    int Ready;
    do
        Ready = ::poll(&Wait, 1, static_cast<int>(std::max<long>(Left.count(), 0)));
    while (Ready < 0 && errno == EINTR);
    // A socket turns writable when the attempt fails as well as when it succeeds, so SO_ERROR has
    // to tell the two apart.
    int Error = 0;
    socklen_t Length = sizeof Error;
    if (Ready <= 0) {
        Why = "no answer in time";
    } else if (::getsockopt(Fd, SOL_SOCKET, SO_ERROR, &Error, &Length) != 0 || Error != 0) {
        Why = std::strerror(Error ? Error : errno);
    } else {
        // The caller gets a blocking socket; the non-blocking mode served the timed connect alone.
        const int Flags = ::fcntl(Fd, F_GETFL);
        ::fcntl(Fd, F_SETFL, Flags & ~O_NONBLOCK);
        return Fd;
    }
    ::close(Fd);
    return -1;
}

} // namespace

// The last colon divides the text: "[::1]:8080" gives "::1" and 8080, while "::1:8080" is refused
// as ambiguous. Host and Port may already be changed when the result is false.
bool SplitHostPort(const std::string& Text, std::string& Host, int& Port) {
    const size_t Colon = Text.rfind(':');
    if (Colon == std::string::npos || Colon == 0 || Colon + 1 == Text.size())
        return false;
    Host = Text.substr(0, Colon);
    if (Host.size() > 2 && Host.front() == '[' && Host.back() == ']')
        Host = Host.substr(1, Host.size() - 2);
    else if (Host.find(':') != std::string::npos)
        return false; // an IPv6 address without its brackets
    const char* End = Text.data() + Text.size();
    const auto [At, Error] = std::from_chars(Text.data() + Colon + 1, End, Port);
    // At == End refuses trailing characters as in "80x", and the range test refuses 0, negative
    // numbers and 65536.
    return Error == std::errc() && At == End && Port >= 1 && Port <= 65535 && !Host.empty();
}

std::unique_ptr<TTcpConnection> ConnectTcp(const std::string& Host, int Port,
                                           std::chrono::milliseconds Timeout, std::string& Why) {
    const auto Deadline = std::chrono::steady_clock::now() + Timeout;
    addrinfo Hints{};
    Hints.ai_family = AF_UNSPEC;
    // Without a socket type the lookup may list the same address several times, once per type.
    Hints.ai_socktype = SOCK_STREAM;
    addrinfo* Found = nullptr;
    if (const int Error = ::getaddrinfo(Host.c_str(), std::to_string(Port).c_str(), &Hints, &Found);
        Error != 0) {
        Why = std::string("cannot look up ") + Host + ": " + ::gai_strerror(Error);
        return nullptr;
    }
    std::unique_ptr<TTcpConnection> Connection;
    for (const addrinfo* Each = Found; Each && !Connection; Each = Each->ai_next) {
        // Each failure overwrites Why, so the final message carries the last address's reason.
        const int Fd = ConnectOne(*Each, Deadline, Why);
        if (Fd < 0)
            continue;
        TuneConnection(Fd);
        Connection = std::make_unique<TTcpConnection>(
            Fd, TIpAddress::From(Each->ai_addr).value_or(TIpAddress{}));
    }
    ::freeaddrinfo(Found);
    // After a success Why may still hold an earlier address's failure; the returned pointer is
    // what tells the outcome.
    if (!Connection)
        Why = Host + ":" + std::to_string(Port) + ": " + Why;
    return Connection;
}
