/*
 * Acts as the listening end of the record link towards a connecting desk and counts each departure
 * from the expected exchange. RunPmsSide builds the request first, opens the listener, then takes
 * one TPmsSide through admission, the LS exchange, the optional request, a second LS exchange and
 * LE. Received bytes pass through Next, which queues decoded records; StartLink and Alive judge
 * them in order and report through Breach. One deadline bounds the waiting, and a breach replaces
 * the exit code once the listener is open.
 */
#include "PmsSide.h"

#include "PmsClient.h"
#include "PmsLink.h"
#include "link/KeyRecord.h"
#include "platform/DateTime.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <deque>
#include <iostream>
#include <netdb.h>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// What the desk must answer an LS with, in order: LD, one LR or more, LA.
enum class TExpect { Description, Records, Alive, Done };

class TPmsSide {
public:
    // The listener is borrowed: the destructor closes the desk's socket only, and Finish in
    // RunPmsSide closes the listener.
    TPmsSide(int AListener, TClock::time_point ADeadline)
        : Listener(AListener), Deadline(ADeadline) {}
    ~TPmsSide() {
        if (Desk >= 0)
            ::close(Desk);
    }

    int Breaches = 0;

    void Breach(const std::string& What) {
        ++Breaches;
        std::cout << "breach: " << What << "\n";
    }
    // The record is printed even with no desk connected; the result is then false and nothing is
    // sent. Callers here ignore the result, because with Desk at -1 the next wait ends at once
    // unless records are still queued.
    bool Send(const KeyRecord::TRecord& Record) {
        std::cout << "pms: " << Shown(Record) << "\n";
        return Desk >= 0 && SendAll(Desk, KeyRecord::Encode(Record), Deadline);
    }
    // Waits for the desk to connect (the first time, or again after it left).
    bool Admit() {
        // TakeNewDesk leaves Desk at -1 when accept4 fails, for instance when the client has
        // already gone, so the wait starts again within the same deadline.
        while (Desk < 0) {
            if (!Ready(Listener, POLLIN, Deadline))
                return false;
            TakeNewDesk();
        }
        return true;
    }
    // The next record the desk sends, before Until (or the deadline); nullopt when it left or time
    // is up. A second desk connecting meanwhile takes the first one's place, as the PMS's
    // interface program does, and is a breach: a hotel's link has one client.
    std::optional<KeyRecord::TRecord> Next(TClock::time_point Until) {
        // A step's own allowance, such as the 5 seconds in StartLink, must not outlast the whole
        // run.
        Until = std::min(Until, Deadline);
        // One read can bring several records, so queued ones are handed out before the socket is
        // touched again, even if the desk has left since.
        while (Got.empty()) {
            if (Desk < 0)
                return std::nullopt;
            pollfd Fds[2] = {{Desk, POLLIN, 0}, {Listener, POLLIN, 0}};
            // The cast cuts to whole milliseconds, so 0.7 ms left becomes 0 and counts as time up.
            // A negative value must not reach poll, which would take it as a wait without limit.
            const auto Left =
                std::chrono::duration_cast<std::chrono::milliseconds>(Until - TClock::now());
            if (Left.count() <= 0 || ::poll(Fds, 2, static_cast<int>(Left.count())) <= 0)
                return std::nullopt;
            // The listener is looked at before the desk's bytes. After the change of desk, Fds may
            // name a closed descriptor, so the loop has to build it again before reading.
            if (Fds[1].revents & POLLIN) {
                Breach("a second client connected while one was connected; it takes the link");
                TakeNewDesk();
                continue;
            }
            char Buffer[4096];
            const ssize_t N = ::recv(Desk, Buffer, sizeof Buffer, 0);
            if (N < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            // Zero means the desk closed the connection, and other errors are treated alike.
            // Setting Desk to -1 keeps the destructor from closing the descriptor twice.
            if (N <= 0) {
                ::close(Desk);
                Desk = -1;
                return std::nullopt;
            }
            for (auto& Event : Reader.Feed({Buffer, static_cast<size_t>(N)})) {
                if (Event.Kind == KeyRecord::TEvent::TKind::Record)
                    Got.push_back(std::move(Event.Record));
                else
                    Breach("bytes that are no record: " + Printable(Event.Raw));
            }
        }
        auto Record = std::move(Got.front());
        Got.pop_front();
        std::cout << "desk: " << Shown(Record) << "\n";
        return Record;
    }
    // An LS, then the desk's LD, LRs and LA, each checked; false when the desk did not give them.
    bool StartLink() {
        Send(Stamped("LS"));
        // LD, LR, LR, LA moves through Records, Alive, Alive and Done. An LA straight after LD is
        // a breach, because only an LR leads to Alive. Each record received starts a new 5 second
        // wait.
        TExpect Expect = TExpect::Description;
        while (Expect != TExpect::Done) {
            const auto Record = Next(TClock::now() + std::chrono::seconds(5));
            if (!Record) {
                Breach(Expect == TExpect::Description ? "no LD after LS"
                                                      : "no LA after the LD and LR records");
                return false;
            }
            if (Record->Type == "LD" && Expect == TExpect::Description) {
                // A missing field is an empty optional, which never equals "DL", so an LD without
                // IF is a breach too.
                if (Record->Field("IF") != "DL")
                    Breach("LD says IF" + Record->Field("IF").value_or("") + ", not DL");
                if (Record->Field("V#").value_or("").empty())
                    Breach("LD without V#");
                Expect = TExpect::Records;
            } else if (Record->Type == "LR" && Expect != TExpect::Description) {
                if (Record->Field("RI").value_or("").size() != 2 || !Record->Field("FL"))
                    Breach("LR without RI or FL");
                Expect = TExpect::Alive;
            } else if (Record->Type == "LA" && Expect == TExpect::Alive) {
                Expect = TExpect::Done;
            } else {
                // A record out of turn is counted but leaves Expect as it was, so the wait for the
                // due one goes on.
                Breach(Record->Type + " while the answer to LS was " +
                       (Expect == TExpect::Description ? "LD" : "LR or LA") + " due");
            }
        }
        return true;
    }
    // Records until Until: none may be an LA (never answered on a live link) or any other link
    // record; Wanted, when given, ends the wait and is returned.
    std::optional<KeyRecord::TRecord> Alive(TClock::time_point Until, const std::string& Wanted) {
        // An unwanted record is a breach but does not end the wait, so a proper answer after it is
        // still found. With Wanted empty this just listens for silence, and nullopt is the good
        // outcome.
        while (const auto Record = Next(Until)) {
            if (!Wanted.empty() && Record->Type == Wanted)
                return Record;
            if (Record->Type == "LA")
                Breach("LA answered with LA on a live link");
            else
                Breach("unasked " + Record->Type + " on a live link");
        }
        return std::nullopt;
    }
    static KeyRecord::TRecord Stamped(const char* Type) {
        // DA and TI are cut from one clock reading, so they cannot fall on either side of
        // midnight: 240305140709 gives DA 240305 and TI 140709.
        const std::string Now = DateTime::Format("yymmddhhnnss", DateTime::Now());
        return KeyRecord::TRecord{Type, {}, {}}
            .With("DA", Now.substr(0, 6))
            .With("TI", Now.substr(6));
    }

private:
    static std::string Shown(const KeyRecord::TRecord& Record) {
        // The first and last byte of the frame are left out of the printed text.
        const std::string Frame = KeyRecord::Encode(Record);
        return Printable(Frame.substr(1, Frame.size() - 2));
    }
    void TakeNewDesk() {
        sockaddr_storage Peer{};
        socklen_t Size = sizeof Peer;
        const int Fd = ::accept4(Listener, reinterpret_cast<sockaddr*>(&Peer), &Size,
                                 SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (Fd < 0)
            return;
        char Host[NI_MAXHOST] = "?";
        // The numeric form avoids a name lookup, which could hold up the run.
        getnameinfo(reinterpret_cast<sockaddr*>(&Peer), Size, Host, sizeof Host, nullptr, 0,
                    NI_NUMERICHOST);
        std::cout << "pms-side: desk connected from " << Host << "\n";
        if (Desk >= 0)
            ::close(Desk); // the last one wins
        Desk = Fd;
        // A half-read record or queued records of the previous desk must not be counted as the new
        // one's.
        Reader = KeyRecord::TReader();
        Got.clear();
    }

    int Listener;
    TClock::time_point Deadline;
    int Desk = -1;
    KeyRecord::TReader Reader;
    std::deque<KeyRecord::TRecord> Got;
};

int Listen(const std::string& Host, const std::string& Port) {
    addrinfo Hints{};
    Hints.ai_family = AF_UNSPEC;
    Hints.ai_socktype = SOCK_STREAM;
    Hints.ai_flags = AI_PASSIVE;
    addrinfo* Found = nullptr;
    if (const int Rc = getaddrinfo(Host.c_str(), Port.c_str(), &Hints, &Found); Rc != 0) {
        std::cerr << "velahostra-pms: cannot resolve " << Host << ": " << gai_strerror(Rc) << "\n";
        return -1;
    }
    int Fd = -1, Error = 0;
    // Addresses are tried in turn until one can be bound and listened on. The caller owns the
    // returned descriptor; -1 means none worked.
    for (addrinfo* A = Found; A && Fd < 0; A = A->ai_next) {
        Fd = ::socket(A->ai_family, A->ai_socktype | SOCK_CLOEXEC, A->ai_protocol);
        const int One = 1;
        if (Fd >= 0 && (::setsockopt(Fd, SOL_SOCKET, SO_REUSEADDR, &One, sizeof One) != 0 ||
                        ::bind(Fd, A->ai_addr, A->ai_addrlen) != 0 || ::listen(Fd, 4) != 0)) {
            // Saved before close, which may overwrite errno.
            Error = errno;
            ::close(Fd);
            Fd = -1;
        }
    }
    freeaddrinfo(Found);
    if (Fd < 0)
        std::cerr << "velahostra-pms: cannot listen on " << Host << ":" << Port << ": "
                  << std::strerror(Error) << "\n";
    return Fd;
}

} // namespace

int RunPmsSide(const std::string& Host, const std::string& Port, int Seconds,
               const std::vector<std::string>& Args) {
    int Status = 0;
    // The request is built before the listener opens, so a bad one ends the run without waiting
    // for a desk. Without Args the Type stays empty, which later skips the request step.
    const KeyRecord::TRecord Asked =
        Args.empty() ? KeyRecord::TRecord{} : KeyLinkRequest(Args, Status);
    if (Status != 0)
        return Status;
    const int Listener = Listen(Host, Port);
    if (Listener < 0)
        return 3;
    const auto Deadline = TClock::now() + std::chrono::seconds(Seconds);
    std::cout << "pms-side: listening on " << Host << ":" << Port << "\n" << std::flush;
    TPmsSide Pms(Listener, Deadline);
    // Used for each return once Pms exists, so the listener is closed and breaches are counted in:
    // a code of 1 with one breach becomes 6.
    const auto Finish = [&](int Code) {
        ::close(Listener);
        return Pms.Breaches > 0 ? 6 : Code;
    };
    if (!Pms.Admit()) {
        std::cerr << "velahostra-pms: no desk connected in time (its [SysOption] KeyLinkConnect "
                     "must name this host and port)\n";
        return Finish(3);
    }
    if (!Pms.StartLink())
        return Finish(2);
    Pms.Send(TPmsSide::Stamped("LA"));
    // The link is alive: an LA now is a ping-pong.
    Pms.Alive(TClock::now() + std::chrono::milliseconds(500), "");
    if (!Asked.Type.empty()) {
        Pms.Send(Asked);
        const auto Answer = Pms.Alive(Deadline, Asked.Type == "KZ" ? "KZ" : "KA");
        if (!Answer) {
            std::cerr << "velahostra-pms: no answer in time\n";
            return Finish(2);
        }
        // An answer without AS compares unequal to "OK" and gives 1.
        Status = Answer->Field("AS") == "OK" ? 0 : 1;
        const std::string Said = Answer->Field("CT").value_or("");
        size_t Characters = 0;
        // Counts UTF-8 characters by skipping continuation bytes (10xxxxxx): "Tür" has four bytes
        // but counts as three.
        for (const char C : Said)
            Characters += (static_cast<unsigned char>(C) & 0xC0) != 0x80;
        if (Characters > 40)
            Pms.Breach("CT longer than 40 characters: " + std::to_string(Characters));
        // An empty RN is left out because find matches an empty string in any text.
        if (const auto Room = Asked.Field("RN");
            Room && !Room->empty() && Said.find(*Room) != std::string::npos)
            Pms.Breach("CT names the room");
    }
    // The alive check: the same three answers again.
    if (!Pms.StartLink())
        return Finish(2);
    // LE is answered with LE within 2 seconds.
    Pms.Send(TPmsSide::Stamped("LE"));
    // Other records arriving in these 2 seconds are breaches of their own and do not end the wait.
    const auto End = Pms.Alive(TClock::now() + std::chrono::seconds(2), "LE");
    if (!End)
        Pms.Breach("no LE within 2 s of the PMS's LE");
    return Finish(Status);
}
