#include "platform/TcpServer.h"

#include <utility>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

constexpr int Backlog = 15;
// Connection threads only parse a request and call a device; a small stack lets thousands of
// idle connections stay cheap.
constexpr size_t ConnectionStackSize = 512 * 1024;
// How many threads may wait for a next connection, and for how long.
constexpr size_t MaxParked = 64;
// A peer that vanished without closing (power cut, cable pulled) is found by TCP keepalive: after
// this long without a byte, a probe every KeepAliveInterval, KeepAliveProbes times. A quiet peer
// that is still there answers the probes and keeps its connection as long as it likes.
constexpr int KeepAliveIdleSeconds = 60, KeepAliveIntervalSeconds = 10, KeepAliveProbes = 3;
// A peer that stops reading what it is sent holds a write no longer than this.
constexpr auto SendTimeout = std::chrono::seconds(60);
constexpr auto ClosePoll = std::chrono::milliseconds(250);

std::string SocketErrorText(int Error) {
    return "Socket Error # " + std::to_string(Error) + " " + std::strerror(Error);
}

} // namespace

// ---- TTcpConnection ----

namespace {

// The steady clock, so that setting the system time cannot change which connection counts as idle
// longest.
std::int64_t SteadyNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

// A new connection has no request in progress: it is idle from the start.
TTcpConnection::TTcpConnection(int AFd, TIpAddress APeer)
    : Fd(AFd), PeerAddress(APeer), WaitingSince(SteadyNanoseconds()) {}

TTcpConnection::~TTcpConnection() {
    ::close(Fd);
}

std::string TTcpConnection::ReadLn(const std::function<bool(std::string_view)>& Unwanted) {
    size_t Scanned = 0;
    for (;;) {
        const size_t Nul = Pending.find('\0', Scanned);
        if (Nul != std::string::npos) {
            if (Nul > MaxLineLength)
                throw ELineTooLong();
            std::string Line = Pending.substr(0, Nul);
            Pending.erase(0, Nul + 1);
            WaitingSince = -1;
            return Line;
        }
        if (WaitingSince < 0)
            WaitingSince = SteadyNanoseconds();
        if (Pending.size() > MaxLineLength)
            throw ELineTooLong();
        if (Unwanted && !Pending.empty() && Unwanted(Pending))
            throw EUnwantedBytes(Pending);
        Scanned = Pending.size();
        if (!Open)
            throw EConnClosedGracefully();
        char Buffer[16384];
        const ssize_t N = ::recv(Fd, Buffer, sizeof Buffer, 0);
        if (N < 0 && errno == EINTR)
            continue;
        if (N < 0 && errno == ETIMEDOUT)
            throw EConnLost();
        if (N <= 0)
            throw EConnClosedGracefully(); // closed, reset or shut down: all end quietly
        Pending.append(Buffer, static_cast<size_t>(N));
    }
}

std::string TTcpConnection::ReadSome() {
    if (!Pending.empty())
        return std::exchange(Pending, {});
    for (;;) {
        if (!Open)
            throw EConnClosedGracefully();
        char Buffer[4096];
        const ssize_t N = ::recv(Fd, Buffer, sizeof Buffer, 0);
        if (N < 0 && errno == EINTR)
            continue;
        if (N < 0 && errno == ETIMEDOUT)
            throw EConnLost();
        if (N <= 0)
            throw EConnClosedGracefully();
        return std::string(Buffer, static_cast<size_t>(N));
    }
}

std::optional<std::string> TTcpConnection::ReadSomeWithin(std::chrono::milliseconds Timeout) {
    if (!Pending.empty())
        return std::exchange(Pending, {});
    pollfd Wait{Fd, POLLIN, 0};
    int Ready;
    do
        Ready = ::poll(&Wait, 1, static_cast<int>(Timeout.count()));
    while (Ready < 0 && errno == EINTR);
    if (Ready == 0)
        return std::nullopt;
    return ReadSome();
}

void TTcpConnection::Shutdown() {
    ::shutdown(Fd, SHUT_RDWR);
}

void TTcpConnection::Write(std::string_view Bytes) {
    while (!Bytes.empty()) {
        if (!Open)
            throw ESocketError("Not Connected");
        const ssize_t N = ::send(Fd, Bytes.data(), Bytes.size(), MSG_NOSIGNAL);
        if (N < 0 && errno == EINTR)
            continue;
        if (N < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            throw ESocketError("the peer took nothing for " + std::to_string(SendTimeout.count()) +
                               " s: the write was given up");
        if (N < 0)
            throw ESocketError(SocketErrorText(errno));
        Bytes.remove_prefix(static_cast<size_t>(N));
    }
}

void TTcpConnection::Disconnect() {
    // The exchange lets only the first call shut the socket. The descriptor itself stays open
    // until the destructor, so its number cannot be reused while a slot still refers to it.
    if (Open.exchange(false))
        ::shutdown(Fd, SHUT_RDWR);
    Pending.clear();
}

// ---- TTcpServer ----

struct TTcpServer::TSlot {
    std::unique_ptr<TTcpConnection> Connection;
    // The connection's own descriptor, repeated for shutting the socket from other threads; only
    // the connection closes it.
    int Fd;
    TIpAddress Peer;
    bool Closed = false; // shut for a newer connection of its peer; counted until released
};

TTcpServer::TTcpServer(TExecute AExecute) : Execute(std::move(AExecute)) {}

TTcpServer::~TTcpServer() {
    if (Active()) {
        try {
            Close();
        } catch (const EThreadTimeout&) {
            // The wait below covers the threads that outlived the timeout.
        }
    }
    // The threads are detached and cannot be joined, yet they use this object, so it must outlive
    // the last of them.
    WaitForThreads();
}

EBindError TTcpServer::BindError(const std::string& Address, int Port, const std::string& Reason) {
    return EBindError("Could not bind socket. Address and port are already in use. (" +
                          (Address.empty() ? std::string() : "address " + Address + ", ") +
                          "port " + std::to_string(Port) + ": " + Reason +
                          "; stop the program that holds the port, or choose another port or "
                          "address in Option.ini)",
                      Reason);
}

// Open connections are not checked again, but they count against the new limits.
void TTcpServer::SetAdmission(TAdmission NewRules) {
    std::lock_guard Lock(Mutex);
    Rules = std::move(NewRules);
}

void TTcpServer::Open(const std::string& Address, int Port) {
    const auto BindError = [&](const std::string& Reason) {
        return TTcpServer::BindError(Address, Port, Reason);
    };
    if (Port < 0 || Port > 65535)
        throw BindError("the port is outside 1-65535");
    std::optional<TIpAddress> Local;
    if (!Address.empty() && !(Local = TIpAddress::Parse(Address)))
        throw BindError("the address is not an IPv4 or IPv6 address");

    sockaddr_storage Storage{};
    socklen_t Length;
    // "::" and other IPv6 addresses get a dual-stack socket; an IPv4 peer arrives mapped.
    const bool V6 = Local && Local->V6;
    if (V6) {
        auto* In6 = reinterpret_cast<sockaddr_in6*>(&Storage);
        In6->sin6_family = AF_INET6;
        std::memcpy(In6->sin6_addr.s6_addr, Local->Bytes.data(), 16);
        In6->sin6_port = htons(static_cast<uint16_t>(Port));
        Length = sizeof(sockaddr_in6);
    } else {
        auto* In4 = reinterpret_cast<sockaddr_in*>(&Storage);
        In4->sin_family = AF_INET;
        if (Local)
            std::memcpy(&In4->sin_addr, Local->Bytes.data(), 4);
        else
            In4->sin_addr.s_addr = htonl(INADDR_ANY);
        In4->sin_port = htons(static_cast<uint16_t>(Port));
        Length = sizeof(sockaddr_in);
    }
    const int Fd = ::socket(V6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (Fd < 0)
        throw ESocketError("Could not create a socket: " + SocketErrorText(errno));
    const int On = 1;
    const int Off = 0;
    ::setsockopt(Fd, SOL_SOCKET, SO_REUSEADDR, &On, sizeof On);
    if (V6)
        ::setsockopt(Fd, IPPROTO_IPV6, IPV6_V6ONLY, &Off, sizeof Off);
    auto* Bound = reinterpret_cast<sockaddr*>(&Storage);
    if (::bind(Fd, Bound, Length) != 0 || ::listen(Fd, Backlog) != 0) {
        const int Error = errno;
        ::close(Fd);
        throw BindError(std::strerror(Error));
    }
    ::getsockname(Fd, Bound, &Length);
    BoundPort = ntohs(V6 ? reinterpret_cast<sockaddr_in6*>(&Storage)->sin6_port
                         : reinterpret_cast<sockaddr_in*>(&Storage)->sin_port);
    // A parked thread's accept gives up after this long (and the thread ends unless it is the
    // last one accepting).
    const auto ParkMicroseconds =
        std::chrono::duration_cast<std::chrono::microseconds>(ParkTime).count();
    const timeval Park{static_cast<time_t>(ParkMicroseconds / 1000000),
                       static_cast<suseconds_t>(ParkMicroseconds % 1000000)};
    ::setsockopt(Fd, SOL_SOCKET, SO_RCVTIMEO, &Park, sizeof Park);
    {
        std::lock_guard Lock(Mutex);
        Stopping = false;
        ListenFd = Fd;
        ++Accepting;
        ++Threads;
    }
    if (!StartThread()) {
        std::lock_guard Lock(Mutex);
        ListenFd = -1;
        ::close(Fd);
        --Accepting;
        --Threads;
        throw ESocketError("Could not start a thread to accept connections on port " +
                           std::to_string(BoundPort) + "; the system is out of threads or memory");
    }
}

// The first rule that fails is the one reported. Allow runs with Mutex held, so it must not call
// ConnectionCount or SetAdmission, which lock it too. With MaxPerHost 3, a peer's fourth
// connection is refused.
std::optional<TRefusal> TTcpServer::Refusal(const TIpAddress& Peer) const {
    if (Rules.Allow && !Rules.Allow(Peer))
        return TRefusal::NotAllowed;
    if (Rules.MaxPerHost != 0) {
        const auto Held = PerHost.find(Peer);
        if (Held != PerHost.end() && Held->second >= Rules.MaxPerHost)
            return TRefusal::HostLimit;
    }
    if (Rules.MaxConnections != 0 && Slots.size() >= Rules.MaxConnections)
        return TRefusal::TotalLimit;
    return std::nullopt;
}

bool TTcpServer::CloseIdle(const TIpAddress& Peer) {
    TSlot* Oldest = nullptr;
    std::int64_t OldestSince = 0;
    for (auto& Slot : Slots) {
        if (Slot.Closed || !(Slot.Peer == Peer))
            continue;
        // Of connections waiting since 500, -1 and 200, the third is chosen: -1 is busy and 200 is
        // the oldest. Slots already marked Closed are skipped above, so two newcomers do not count
        // on the same one.
        const std::int64_t Since = Slot.Connection->IdleSince();
        if (Since >= 0 && (!Oldest || Since < OldestSince)) {
            Oldest = &Slot;
            OldestSince = Since;
        }
    }
    if (!Oldest)
        return false;
    // It counts until its thread has let go of it (Release), so the cap holds throughout.
    Oldest->Closed = true;
    ::shutdown(Oldest->Fd, SHUT_RDWR);
    return true;
}

void TTcpServer::TellRefused(const TIpAddress& Peer, TRefusal Why) {
    std::function<void(const TIpAddress&, TRefusal)> Tell;
    {
        // Copied under the lock and called outside it, so the listener may use functions that lock
        // Mutex, and a SetAdmission meanwhile cannot destroy it during the call.
        std::lock_guard Lock(Mutex);
        Tell = Rules.Refused;
    }
    if (Tell)
        Tell(Peer, Why);
}

void TTcpServer::Refuse(int Fd, const TIpAddress& Peer, TRefusal Why) {
    TellRefused(Peer, Why);
    // A reset, not an orderly close: nothing reaches a refused peer.
    const linger Abort{1, 0};
    ::setsockopt(Fd, SOL_SOCKET, SO_LINGER, &Abort, sizeof Abort);
    ::close(Fd);
}

void TTcpServer::Release(TSlotRef Slot) {
    // Under Mutex.
    if (const auto Held = PerHost.find(Slot->Peer); Held != PerHost.end() && --Held->second == 0)
        PerHost.erase(Held);
    // Destroys the connection, which closes its socket. The signal below serves both Accept,
    // waiting for a peer's room, and Close, waiting for Slots to empty.
    Slots.erase(Slot);
    ThreadEnded.notify_all();
}

// The caller raises Threads and Accepting beforehand and corrects them when this returns false.
bool TTcpServer::StartThread() {
    pthread_attr_t Attributes;
    pthread_attr_init(&Attributes);
    pthread_attr_setstacksize(&Attributes, ConnectionStackSize);
    pthread_attr_setdetachstate(&Attributes, PTHREAD_CREATE_DETACHED);
    pthread_t Thread;
    const int Error = pthread_create(
        &Thread, &Attributes,
        [](void* Server) -> void* {
            static_cast<TTcpServer*>(Server)->Work();
            return nullptr;
        },
        this);
    pthread_attr_destroy(&Attributes);
    return Error == 0;
}

std::optional<TTcpServer::TSlotRef> TTcpServer::Accept() {
    for (;;) {
        sockaddr_storage PeerAddress{};
        socklen_t PeerLength = sizeof PeerAddress;
        const int Fd = ::accept4(ListenFd, reinterpret_cast<sockaddr*>(&PeerAddress), &PeerLength,
                                 SOCK_CLOEXEC);
        if (Fd < 0) {
            const int Error = errno;
            {
                std::lock_guard Lock(Mutex);
                // Parked too long without a connection: one thread keeps accepting. The count is
                // looked at and lowered in one step, so parked threads timing out together never
                // all leave.
                if (Stopping || ((Error == EAGAIN || Error == EWOULDBLOCK) && Accepting > 1)) {
                    LeaveAccepting();
                    return std::nullopt;
                }
            }
            // Out of descriptors or memory: give the running connections a moment to end.
            if (Error == EMFILE || Error == ENFILE || Error == ENOBUFS || Error == ENOMEM)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        const TIpAddress Peer =
            TIpAddress::From(reinterpret_cast<sockaddr*>(&PeerAddress)).value_or(TIpAddress{});
        PrepareAccepted(Fd);

        TSlotRef Slot;
        bool ClosedIdle = false, NeedThread = false;
        {
            std::unique_lock Lock(Mutex);
            if (Stopping) {
                ::close(Fd);
                LeaveAccepting();
                return std::nullopt;
            }
            auto Why = Refusal(Peer);
            // Silent connections must not lock their host out: the one that waited longest
            // gives way to the new one.
            if (Why == TRefusal::HostLimit && CloseIdle(Peer)) {
                ClosedIdle = true;
                // Its slot is the new one's once it is closed: its thread, woken by the shutdown,
                // releases it at once.
                ThreadEnded.wait_for(Lock, std::chrono::seconds(2), [&] {
                    return Stopping || Refusal(Peer) != TRefusal::HostLimit;
                });
                if (Stopping) {
                    ::close(Fd);
                    LeaveAccepting();
                    return std::nullopt;
                }
                Why = Refusal(Peer);
            }
            if (Why) {
                Lock.unlock();
                Refuse(Fd, Peer, *Why);
                continue;
            }
            Slot = Slots.insert(Slots.end(),
                                TSlot{std::make_unique<TTcpConnection>(Fd, Peer), Fd, Peer});
            ++PerHost[Peer];
            // This thread now serves; another must be accepting meanwhile.
            if (--Accepting == 0) {
                ++Accepting;
                ++Threads;
                NeedThread = true;
            }
        }
        if (ClosedIdle)
            TellRefused(Peer, TRefusal::IdleClosed);
        if (NeedThread && !StartThread()) {
            {
                std::lock_guard Lock(Mutex);
                --Threads;
                Release(Slot); // closes the connection: better than leaving the port unserved
            }
            TellRefused(Peer, TRefusal::NoThread);
            continue;
        }
        return Slot;
    }
}

void TTcpServer::LeaveAccepting() {
    // Under Mutex.
    --Accepting;
    --Threads;
    ThreadEnded.notify_all();
}

void TTcpServer::PrepareAccepted(int Fd) {
    // The listening socket's receive time-out (for parking) must not reach the connection: a
    // PMS may stay quiet between requests as long as it likes.
    const timeval None{0, 0};
    ::setsockopt(Fd, SOL_SOCKET, SO_RCVTIMEO, &None, sizeof None);
    TuneConnection(Fd);
}

void TuneConnection(int Fd) {
    const timeval Send{static_cast<time_t>(SendTimeout.count()), 0};
    ::setsockopt(Fd, SOL_SOCKET, SO_SNDTIMEO, &Send, sizeof Send);
    const int On = 1;
    ::setsockopt(Fd, SOL_SOCKET, SO_KEEPALIVE, &On, sizeof On);
    ::setsockopt(Fd, IPPROTO_TCP, TCP_KEEPIDLE, &KeepAliveIdleSeconds, sizeof(int));
    ::setsockopt(Fd, IPPROTO_TCP, TCP_KEEPINTVL, &KeepAliveIntervalSeconds, sizeof(int));
    ::setsockopt(Fd, IPPROTO_TCP, TCP_KEEPCNT, &KeepAliveProbes, sizeof(int));
    // Sent bytes that are never acknowledged end the connection in the same time.
    const unsigned UserTimeout =
        (KeepAliveIdleSeconds + KeepAliveIntervalSeconds * KeepAliveProbes) * 1000u;
    ::setsockopt(Fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &UserTimeout, sizeof UserTimeout);
}

void TTcpServer::Work() {
    for (;;) {
        const std::optional<TSlotRef> Slot = Accept();
        if (!Slot)
            return; // Accept counted this thread out

        Serve(*Slot);
        std::lock_guard Lock(Mutex);
        if (Stopping || Accepting >= MaxParked) {
            --Threads;
            ThreadEnded.notify_all();
            return;
        }
        ++Accepting;
    }
}

void TTcpServer::Serve(TSlotRef Slot) {
    TTcpConnection& Connection = *Slot->Connection;
    // Connected turns false only through Disconnect. A socket shut by the peer or the server shows
    // as an exception from a read or write instead.
    while (Connection.Connected()) {
        try {
            Execute(Connection);
        } catch (...) {
            // An error ends this connection only; the request's handler has logged what it had to.
            break;
        }
    }
    std::lock_guard Lock(Mutex);
    Release(Slot);
}

void TTcpServer::Close() {
    if (!Active())
        return;
    std::unique_lock Lock(Mutex);
    Stopping = true;
    // A listening socket shut for reading ends every thread's accept at once.
    ::shutdown(ListenFd, SHUT_RD);
    // The descriptor may be closed only when no thread is in accept on it, since its number could
    // be reused. After this wait no new slot can appear, so the loop below reaches every
    // connection.
    ThreadEnded.wait(Lock, [this] { return Accepting == 0; });
    ::close(ListenFd);
    ListenFd = -1;
    for (auto& Slot : Slots)
        ::shutdown(Slot.Fd, SHUT_RDWR);
    const auto Deadline = std::chrono::steady_clock::now() + CloseWait;
    while (!Slots.empty()) {
        // ListenFd is already -1 here, so another Close returns at once and only WaitForThreads
        // waits for the rest.
        if (std::chrono::steady_clock::now() >= Deadline)
            throw EThreadTimeout("Terminate Thread Timeout");
        ThreadEnded.wait_for(Lock, ClosePoll);
    }
}

void TTcpServer::WaitForThreads() {
    std::unique_lock Lock(Mutex);
    // Makes a thread that comes back from Serve end instead of accepting again.
    Stopping = true;
    ThreadEnded.wait(Lock, [this] { return Threads == 0; });
}

void TTcpServer::SetParkTime(std::chrono::milliseconds Time) {
    ParkTime = Time;
}

void TTcpServer::SetCloseWait(std::chrono::milliseconds Time) {
    CloseWait = Time;
}

bool TTcpServer::ReadyToAccept() const {
    std::lock_guard Lock(Mutex);
    return ListenFd >= 0 && !Stopping && Accepting > 0;
}

// Includes connections already shut whose threads have not released them yet.
size_t TTcpServer::ConnectionCount() const {
    std::lock_guard Lock(Mutex);
    return Slots.size();
}
