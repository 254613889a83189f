/*
 * Connects and sends over TCP under one absolute deadline, and makes received text fit to show.
 * Connect returns a non-blocking socket, which is why SendAll falls back on Ready when the socket
 * takes no more bytes. Since the deadline is a point in time, a caller can pass the same one
 * through several steps without adding up their waits.
 */
#include "PmsClient.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Milliseconds left until Deadline, for poll; 0 once it has passed.
int Left(TClock::time_point Deadline) {
    const auto Ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - TClock::now()).count();
    // The lower bound matters: poll takes a negative time-out as "wait forever". The upper one
    // keeps the value within an int.
    return static_cast<int>(std::clamp<long long>(Ms, 0, 1'000'000'000));
}

} // namespace

// Waits until Fd is ready for Events or Deadline passes.
bool Ready(int Fd, short Events, TClock::time_point Deadline) {
    pollfd P{Fd, Events, 0};
    for (;;) {
        // The time left is worked out anew on each pass, so interrupting signals can't prolong the
        // wait.
        const int Rc = ::poll(&P, 1, Left(Deadline));
        // An error or hang-up also counts as ready; the caller's next call on the socket reveals
        // it.
        if (Rc > 0)
            return true;
        if (Rc == 0 || errno != EINTR)
            return false;
    }
}

namespace {

// A connect that gives up at Deadline; the socket stays non-blocking.
bool ConnectBy(int Fd, const sockaddr* Address, socklen_t Length, TClock::time_point Deadline,
               int& Error) {
    ::fcntl(Fd, F_SETFL, ::fcntl(Fd, F_GETFL) | O_NONBLOCK);
    if (::connect(Fd, Address, Length) == 0)
        return true;
    if (errno != EINPROGRESS) {
        Error = errno;
        return false;
    }
    if (!Ready(Fd, POLLOUT, Deadline)) {
        Error = ETIMEDOUT;
        return false;
    }
    // The socket turns writable when the attempt ends, whether it succeeded or not; SO_ERROR tells
    // which.
    socklen_t Size = sizeof Error;
    ::getsockopt(Fd, SOL_SOCKET, SO_ERROR, &Error, &Size);
    return Error == 0;
}

} // namespace

int Connect(const std::string& Host, const std::string& Port, TClock::time_point Deadline,
            const std::string& PortSetting) {
    addrinfo Hints{};
    Hints.ai_family = AF_UNSPEC;
    Hints.ai_socktype = SOCK_STREAM;
    addrinfo* Found = nullptr;
    if (const int Rc = getaddrinfo(Host.c_str(), Port.c_str(), &Hints, &Found); Rc != 0) {
        std::cerr << "velahostra-pms: cannot resolve " << Host << ": " << gai_strerror(Rc) << "\n";
        return -1;
    }
    int Fd = -1;
    int Error = 0;
    // Tries the addresses in the order found until one connects, all under the same Deadline.
    // Error keeps the reason of the last failed connect for the message below.
    for (addrinfo* A = Found; A && Fd < 0; A = A->ai_next) {
        Fd = socket(A->ai_family, A->ai_socktype | SOCK_CLOEXEC, A->ai_protocol);
        if (Fd >= 0 && !ConnectBy(Fd, A->ai_addr, A->ai_addrlen, Deadline, Error)) {
            close(Fd);
            Fd = -1;
        }
    }
    freeaddrinfo(Found);
    if (Fd < 0)
        std::cerr << "velahostra-pms: cannot connect to " << Host << ":" << Port << ": "
                  << std::strerror(Error) << " (is velahostra-interface running, and is this its "
                  << PortSetting << "?)\n";
    // An open socket that the caller must close, or -1 after a message on stderr.
    return Fd;
}

// Text from the network as a terminal may show it: control characters (C0, DEL and UTF-8's C1)
// as \xNN, so that no answer can move the cursor, retitle the window or answer back.
std::string Printable(const std::string& Text) {
    std::string Out;
    for (size_t I = 0; I < Text.size(); ++I) {
        // Unsigned, because with a signed char the bytes from 0x80 up would be negative and pass
        // as below 0x20.
        const auto Byte = static_cast<unsigned char>(Text[I]);
        const bool C1 = Byte == 0xC2 && I + 1 < Text.size() &&
                        static_cast<unsigned char>(Text[I + 1]) >= 0x80 &&
                        static_cast<unsigned char>(Text[I + 1]) <= 0x9F;
        if (Byte < 0x20 || Byte == 0x7F || C1) {
            const auto Shown = C1 ? static_cast<unsigned char>(Text[++I]) : Byte;
            char Code[5];
            std::snprintf(Code, sizeof Code, "\\x%02x", Shown);
            Out += Code;
        } else {
            Out += Text[I];
        }
    }
    return Out;
}

bool SendAll(int Fd, const std::string& Bytes, TClock::time_point Deadline) {
    for (size_t Done = 0; Done < Bytes.size();) {
        const ssize_t N = ::send(Fd, Bytes.data() + Done, Bytes.size() - Done, MSG_NOSIGNAL);
        // EAGAIN means the send buffer is full; wait for room and retry the same bytes. Once the
        // deadline passes, Ready is false and the next test ends the call.
        if (N < 0 && errno == EAGAIN && Ready(Fd, POLLOUT, Deadline))
            continue;
        if (N <= 0)
            return false;
        Done += static_cast<size_t>(N);
    }
    return true;
}
