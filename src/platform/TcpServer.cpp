#include "platform/TcpServer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int Backlog = 15;
// Connection threads only parse a request and call a device; a small stack lets thousands of
// idle connections stay cheap.
constexpr size_t ConnectionStackSize = 512 * 1024;
constexpr auto CloseWait = std::chrono::milliseconds(5000);
// How many threads may wait for a next connection, and for how long.
constexpr size_t MaxParked = 64;
constexpr auto ParkTime = std::chrono::seconds(30);
constexpr auto ClosePoll = std::chrono::milliseconds(250);

std::string SocketErrorText(int Error) {
    return "Socket Error # " + std::to_string(Error) + " " + std::strerror(Error);
}

} // namespace

// ---- TTcpConnection ----

TTcpConnection::TTcpConnection(int Fd) : Fd(Fd) {}

TTcpConnection::~TTcpConnection() {
    ::close(Fd);
}

std::string TTcpConnection::ReadLn() {
    size_t Scanned = 0;
    for (;;) {
        const size_t Nul = Pending.find('\0', Scanned);
        if (Nul != std::string::npos) {
            if (Nul > MaxLineLength)
                throw ELineTooLong();
            std::string Line = Pending.substr(0, Nul);
            Pending.erase(0, Nul + 1);
            return Line;
        }
        if (Pending.size() > MaxLineLength)
            throw ELineTooLong();
        Scanned = Pending.size();
        if (!Open)
            throw EConnClosedGracefully();
        char Buffer[16384];
        const ssize_t N = ::recv(Fd, Buffer, sizeof Buffer, 0);
        if (N < 0 && errno == EINTR)
            continue;
        if (N <= 0)
            throw EConnClosedGracefully(); // closed, reset or shut down: all end quietly
        Pending.append(Buffer, static_cast<size_t>(N));
    }
}

void TTcpConnection::Write(std::string_view Bytes) {
    while (!Bytes.empty()) {
        if (!Open)
            throw ESocketError("Not Connected");
        const ssize_t N = ::send(Fd, Bytes.data(), Bytes.size(), MSG_NOSIGNAL);
        if (N < 0 && errno == EINTR)
            continue;
        if (N < 0)
            throw ESocketError(SocketErrorText(errno));
        Bytes.remove_prefix(static_cast<size_t>(N));
    }
}

void TTcpConnection::Disconnect() {
    if (Open.exchange(false))
        ::shutdown(Fd, SHUT_RDWR);
    Pending.clear();
}

// ---- TTcpServer ----

struct TTcpServer::TSlot {
    TTcpServer* Server;
    std::unique_ptr<TTcpConnection> Connection;
    int Fd;
};

TTcpServer::TTcpServer(TExecute Execute) : Execute(std::move(Execute)) {}

TTcpServer::~TTcpServer() {
    if (Active()) {
        try {
            Close();
        } catch (const EThreadTimeout&) {
            // The wait below covers the threads that outlived the timeout.
        }
    }
    WaitForThreads();
}

void TTcpServer::Open(int Port) {
    const int Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (Fd < 0)
        throw ESocketError("Could not create a socket: " + SocketErrorText(errno));
    const int On = 1;
    ::setsockopt(Fd, SOL_SOCKET, SO_REUSEADDR, &On, sizeof On);
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_addr.s_addr = htonl(INADDR_ANY);
    Address.sin_port = htons(static_cast<uint16_t>(Port));
    if (::bind(Fd, reinterpret_cast<sockaddr*>(&Address), sizeof Address) != 0 ||
        ::listen(Fd, Backlog) != 0) {
        const int Error = errno;
        ::close(Fd);
        throw ESocketError("Could not bind socket. Address and port are already in use. (port " +
                           std::to_string(Port) + ": " + std::strerror(Error) +
                           "; stop the program that holds the port, or choose another port in "
                           "Option.ini)");
    }
    socklen_t Length = sizeof Address;
    ::getsockname(Fd, reinterpret_cast<sockaddr*>(&Address), &Length);
    BoundPort = ntohs(Address.sin_port);
    WakeFd = ::eventfd(0, EFD_CLOEXEC);
    ListenFd = Fd;
    Acceptor = std::thread([this] { AcceptLoop(); });
}

void TTcpServer::AcceptLoop() {
    for (;;) {
        pollfd Fds[2] = {{ListenFd, POLLIN, 0}, {WakeFd, POLLIN, 0}};
        if (::poll(Fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (Fds[1].revents != 0)
            return;
        const int Fd = ::accept4(ListenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (Fd < 0) {
            // Out of descriptors or memory: give the running connections a moment to end.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        const int On = 1;
        ::setsockopt(Fd, IPPROTO_TCP, TCP_NODELAY, &On, sizeof On);

        TSlotRef Slot;
        {
            std::lock_guard Lock(Mutex);
            Slot = Slots.insert(Slots.end(), TSlot{this, std::make_unique<TTcpConnection>(Fd), Fd});
            if (Parked > Waiting.size()) {
                Waiting.push_back(Slot);
                Handover.notify_one();
                continue;
            }
            ++Threads;
        }
        pthread_attr_t Attributes;
        pthread_attr_init(&Attributes);
        pthread_attr_setstacksize(&Attributes, ConnectionStackSize);
        pthread_attr_setdetachstate(&Attributes, PTHREAD_CREATE_DETACHED);
        auto* Start = new TSlotRef(Slot);
        pthread_t Thread;
        const int Error = pthread_create(
            &Thread, &Attributes,
            [](void* Argument) -> void* {
                auto* It = static_cast<TSlotRef*>(Argument);
                const TSlotRef Own = *It;
                delete It;
                Own->Server->Work(Own);
                return nullptr;
            },
            Start);
        pthread_attr_destroy(&Attributes);
        if (Error != 0) {
            delete Start;
            std::lock_guard Lock(Mutex);
            --Threads;
            Slots.erase(Slot); // closes the connection: better than holding it unserved
            ThreadEnded.notify_all();
        }
    }
}

void TTcpServer::Work(TSlotRef Slot) {
    for (;;) {
        Serve(Slot);
        std::unique_lock Lock(Mutex);
        if (Parked < MaxParked && !Stopping) {
            ++Parked;
            Handover.wait_for(Lock, ParkTime, [this] { return Stopping || !Waiting.empty(); });
            --Parked;
        }
        if (Waiting.empty()) {
            --Threads;
            ThreadEnded.notify_all();
            return;
        }
        Slot = Waiting.front();
        Waiting.pop_front();
    }
}

void TTcpServer::Serve(TSlotRef Slot) {
    TTcpConnection& Connection = *Slot->Connection;
    while (Connection.Connected()) {
        try {
            Execute(Connection);
        } catch (...) {
            // An error ends this connection only; the request's handler has logged what it had to.
            break;
        }
    }
    std::lock_guard Lock(Mutex);
    Slots.erase(Slot);
    ThreadEnded.notify_all();
}

void TTcpServer::Close() {
    if (!Active())
        return;
    const uint64_t One = 1;
    if (::write(WakeFd, &One, sizeof One) < 0) {
        // An eventfd write cannot fail short of a counter overflow; the join would show it.
    }
    Acceptor.join();
    ::close(ListenFd);
    ::close(WakeFd);
    ListenFd = WakeFd = -1;

    std::unique_lock Lock(Mutex);
    Stopping = true;
    Handover.notify_all();
    for (auto& Slot : Slots)
        ::shutdown(Slot.Fd, SHUT_RDWR);
    const auto Deadline = std::chrono::steady_clock::now() + CloseWait;
    while (!Slots.empty()) {
        if (std::chrono::steady_clock::now() >= Deadline)
            throw EThreadTimeout("Terminate Thread Timeout");
        ThreadEnded.wait_for(Lock, ClosePoll);
    }
}

void TTcpServer::WaitForThreads() {
    std::unique_lock Lock(Mutex);
    Stopping = true;
    Handover.notify_all();
    ThreadEnded.wait(Lock, [this] { return Threads == 0; });
}

size_t TTcpServer::ConnectionCount() const {
    std::lock_guard Lock(Mutex);
    return Slots.size();
}
