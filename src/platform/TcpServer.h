#pragma once

#include "platform/IpAddress.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

// The write side of a connection, as the message handlers see it.
class TConnection {
public:
    virtual ~TConnection() = default;
    // Writes every byte or throws ESocketError.
    virtual void Write(std::string_view Bytes) = 0;
};

class ESocketError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
// The server could not open: Reason says why in a few words ("Address already in use"); the
// message adds where and what to do.
class EBindError : public ESocketError {
public:
    EBindError(const std::string& Message, std::string AReason)
        : ESocketError(Message), Reason(std::move(AReason)) {}
    const std::string Reason;
};
// The peer closed the connection, or it broke, while a read waited: the connection ends quietly.
class EConnClosedGracefully : public ESocketError {
public:
    EConnClosedGracefully() : ESocketError("Connection Closed Gracefully.") {}
};
// The peer stopped answering (TCP keepalive found it gone): the connection ends like a close, and
// whoever serves it may say so.
class EConnLost : public EConnClosedGracefully {
public:
    EConnLost() = default;
    const char* what() const noexcept override {
        return "the peer stopped answering (no reply to TCP keepalive): the connection was closed";
    }
};
class ELineTooLong : public ESocketError {
public:
    ELineTooLong() : ESocketError("Max line length exceeded.") {}
};
// What came is not what this connection serves (the caller's test said so): the bytes so far.
class EUnwantedBytes : public ESocketError {
public:
    explicit EUnwantedBytes(std::string AReceived)
        : ESocketError("Bytes of another protocol."), Received(std::move(AReceived)) {}
    std::string Received;
};
class EThreadTimeout : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One accepted connection. Reads, writes and Disconnect run on the connection's own thread; the
// server, when it closes or makes room for a newer connection, shuts the socket itself.
class TTcpConnection : public TConnection {
public:
    // The most bytes a request may have before its NUL.
    static constexpr size_t MaxLineLength = 16384;

    explicit TTcpConnection(int Fd, TIpAddress APeer = {});
    ~TTcpConnection() override;
    TTcpConnection(const TTcpConnection&) = delete;
    TTcpConnection& operator=(const TTcpConnection&) = delete;

    // The bytes before the next NUL; the NUL is consumed, later bytes wait for the next call.
    // Waits without a time limit. Throws EConnClosedGracefully when the connection ends first and
    // ELineTooLong when more than MaxLineLength bytes come without a NUL.
    // Unwanted, when given, looks at the bytes waiting while no NUL has come: true throws
    // EUnwantedBytes (a peer speaking another protocol is told at once, not at its time-out).
    std::string ReadLn(const std::function<bool(std::string_view)>& Unwanted = {});
    // Whatever bytes come next (first those ReadLn left), at least one; waits without a time
    // limit. Throws EConnClosedGracefully when the connection ends first.
    std::string ReadSome();
    void Write(std::string_view Bytes) override;
    // As ReadSome, but waits at most Timeout: nullopt when nothing came by then.
    std::optional<std::string> ReadSomeWithin(std::chrono::milliseconds Timeout);
    // Shuts the socket both ways and drops buffered input (the request loop, after a request that
    // does not keep its connection).
    void Disconnect();
    // Shuts the socket both ways from another thread: the connection's own reads end.
    void Shutdown();
    bool Connected() const { return Open; }
    // Since when it has been without a request (steady clock, nanoseconds: from its accept or
    // its last request's end), or -1 while a request is being handled.
    std::int64_t IdleSince() const { return WaitingSince; }
    // The address the connection came from.
    const TIpAddress& Peer() const { return PeerAddress; }

private:
    int Fd;
    TIpAddress PeerAddress;
    std::atomic<bool> Open{true};
    std::atomic<std::int64_t> WaitingSince{-1};
    std::string Pending;
};

// A connection's socket, accepted or opened: keepalive finds a peer that vanished without closing
// (a probe after 60 s of silence, three more 10 s apart), and a write waits at most 60 s.
void TuneConnection(int Fd);

// Why a connection was closed right after it was accepted.
enum class TRefusal {
    NotAllowed, // the admission check said no
    HostLimit,  // the peer already holds MaxPerHost connections, none of them idle
    IdleClosed, // not a refusal: the peer's longest-idle connection was closed for a new one
    TotalLimit, // MaxConnections are open
    NoThread,   // no thread could be made to serve it
};

// Who may connect and how many at once; decided at accept, before a byte is read.
struct TAdmission {
    std::function<bool(const TIpAddress&)> Allow; // empty: everyone
    size_t MaxConnections = 0;                    // 0: no limit
    size_t MaxPerHost = 0;                        // 0: no limit
    // Told of every refusal, on the accepting thread.
    std::function<void(const TIpAddress&, TRefusal)> Refused;
};

// Listens on one local address (every IPv4 address by default) and runs each accepted connection on
// a thread of its own, calling Execute again and again while the connection stays open. The
// threads take turns accepting: the one that accepts a connection serves it itself (no hand-over
// to wake another thread on the way), and one more thread is started only when none is left
// accepting. A thread whose connection has ended goes back to accepting for a while instead of
// ending: creating a thread costs more than a whole request.
class TTcpServer {
public:
    using TExecute = std::function<void(TTcpConnection&)>;

    explicit TTcpServer(TExecute Execute);
    // Closes if still open, then waits for every connection thread, however long that takes.
    ~TTcpServer();
    TTcpServer(const TTcpServer&) = delete;
    TTcpServer& operator=(const TTcpServer&) = delete;

    // Takes effect for connections accepted after the call.
    void SetAdmission(TAdmission Rules);
    // Port 0 picks a free port (see Port()). Address: an IPv4 or IPv6 address, empty for every
    // IPv4 address; "::" takes IPv4 peers too. Throws ESocketError when the address is no address,
    // the port is out of range or cannot be bound.
    void Open(int Port) { Open(std::string(), Port); }
    void Open(const std::string& Address, int Port);
    // Stops listening, shuts every open connection and waits up to CloseWait (5000 ms), looking
    // every 250 ms, for the connection threads; throws EThreadTimeout when some remain. Those
    // threads still run: WaitForThreads waits for them.
    void Close();
    void WaitForThreads();
    // The error a failed Open throws.
    static EBindError BindError(const std::string& Address, int Port, const std::string& Reason);

    // How long a thread waits for a connection before it ends (one thread always waits on);
    // takes effect at Open.
    void SetParkTime(std::chrono::milliseconds Time);
    // How long Close waits for the connection threads (5000 ms).
    void SetCloseWait(std::chrono::milliseconds Time);

    bool Active() const { return ListenFd >= 0; }
    // Listening, with a thread in accept or on its way there: a new connection is served.
    bool ReadyToAccept() const;
    int Port() const { return BoundPort; }
    size_t ConnectionCount() const;

private:
    struct TSlot;

    using TSlotRef = std::list<TSlot>::iterator;

    // Starts a thread that accepts; false when none could be made.
    bool StartThread();
    // A connection thread: accepts, serves what it accepted, and again, until it is not needed.
    void Work();
    // The next admitted connection, or none when this thread should end (closing, or parked
    // long enough with another thread accepting). Counts the thread out of Accepting when it
    // returns a connection.
    std::optional<TSlotRef> Accept();
    void Serve(TSlotRef Slot);
    // Under Mutex: this thread stops accepting and ends.
    void LeaveAccepting();
    // Settings of an accepted socket: no receive time-out, and TuneConnection.
    static void PrepareAccepted(int Fd);
    // Under Mutex: why Peer may not have another connection now, if it may not.
    std::optional<TRefusal> Refusal(const TIpAddress& Peer) const;
    // Under Mutex: shuts Peer's connection that has waited longest for a request (none being
    // handled); false when every one of them is busy.
    bool CloseIdle(const TIpAddress& Peer);
    void Refuse(int Fd, const TIpAddress& Peer, TRefusal Why);
    void Release(TSlotRef Slot);
    // Tells the admission rules' listener of a refusal, outside Mutex.
    void TellRefused(const TIpAddress& Peer, TRefusal Why);

    TExecute Execute;
    int ListenFd = -1;
    int BoundPort = 0;
    std::chrono::milliseconds ParkTime{30000};
    std::chrono::milliseconds CloseWait{5000};

    mutable std::mutex Mutex;
    std::condition_variable ThreadEnded;
    std::list<TSlot> Slots;               // one per open connection
    std::map<TIpAddress, size_t> PerHost; // open connections of each peer
    TAdmission Rules;
    size_t Accepting = 0; // threads in accept, or on their way there
    size_t Threads = 0;   // live connection threads, accepting or serving
    bool Stopping = false;
};
