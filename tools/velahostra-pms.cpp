// velahostra-pms [--host H] [--port P] [--timeout S] COMMAND ...
// Plays the PMS against the door-lock interface: sends one request and prints the response.

#include "PmsClient.h"
#include "PmsHealth.h"
#include "PmsLink.h"
#include "PmsSide.h"
#include "handlers/MessageConventions.h"
#include "platform/IniFile.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <iterator>
#include <netdb.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// Sends one NUL-ended XML request to the door-lock interface and turns the answer into an exit
// status. main reads the options before the command, passes pms-side, health and link to their own
// runners, and for the other commands builds the request, connects, sends, receives and closes.
// One deadline, fixed before the request is built, goes to the connecting, sending and receiving
// calls alike. StatusVerdict and CardVerdict give status and card their own exit codes; the rest
// are judged by the answer's ResultCode.
int Usage() {
    std::cerr
        << "usage: velahostra-pms [--host H] [--port P] [--timeout S] COMMAND ...\n"
           "  issue BUILDING/FLOOR/ROOM GUEST CHECKIN CHECKOUT [--copy] [--keep]\n"
           "        [--register-id ID] [--id REQUEST-ID]\n"
           "                              CHECKIN and CHECKOUT as \"yyyy-MM-dd hh:mm:ss\";\n"
           "                              --id: sent again, the same id writes no second card\n"
           "  read                        read the number of the card on the encoder\n"
           "  erase                       blank the card on the encoder\n"
           "  send FILE|-                 send any XML document (- reads standard input)\n"
           "  status                      ask whether a key can be made now (for monitoring)\n"
           "  card                        say what the card on the encoder is: exit 0 valid,\n"
           "                              1 replaced, expired, blank or unknown, 2 not read\n"
           "  health URL                  the status page's health check (http://HOST:PORT):\n"
           "                              exit 0 ok, 1 warning, 2 critical, 3 unknown\n"
        << KeyLinkUsage
        << "Host and port default to 127.0.0.1 and 8886. --timeout: the most seconds a\n"
           "command takes, connecting included (default 60; status always 10). An answer\n"
           "longer than 16384 bytes is an error. Exit status: 0 for ResultCode 200\n"
           "or an answer of its own kind (send of a Status request: StatusResponse),\n"
           "1 for 500, 2 when the connection closed without a response (or none came in\n"
           "time, or it was too long), 3 when the\n"
           "connection could not be made, 4 for a usage error. For status: 0 a key can be\n"
           "made now, 1 degraded (encoder busy, store failing), 2 it cannot (encoder not\n"
           "initialised or hung, no answer within 10 seconds, no connection).\n";
    return 4;
}

// Cuts at the first blank: "2030-05-01 14:00:00" gives Date "2030-05-01" and Time "14:00:00".
// Neither half is checked here; without a blank it returns false and leaves both outputs as they
// were.
bool SplitDateTime(const std::string& Text, std::string& Date, std::string& Time) {
    const size_t Blank = Text.find(' ');
    if (Blank == std::string::npos)
        return false;
    Date = Text.substr(0, Blank);
    Time = Text.substr(Blank + 1);
    return true;
}

// The text of the answer's element Name, as sent (escaped).
std::string Value(const std::string& Response, const std::string& Name) {
    // Only a bare start tag matches: an element sent with attributes or as <Name/> reads as empty,
    // just like a missing one.
    const size_t Start = Response.find("<" + Name + ">");
    const size_t End = Response.find("</" + Name + ">");
    if (Start == std::string::npos || End == std::string::npos)
        return std::string();
    // The 2 stands for the brackets around the name. In <Store>ok</Store>, Start is 0, End is 9
    // and the name has 5 letters: the text begins at 7 and is 9 - 0 - 5 - 2 = 2 long.
    return Response.substr(Start + Name.size() + 2, End - Start - Name.size() - 2);
}

// How a wait for the answer ended. Closed covers a failed recv as well as an orderly close; only
// with Answer is the text in Response whole.
enum class TReceived { Answer, Closed, TooLong, TimedOut };

// The answer up to its NUL (without it). The NUL is looked for only in the bytes just read, and
// more than an answer may hold is not kept.
TReceived Receive(int Fd, TClock::time_point Deadline, std::string& Response) {
    constexpr size_t MaxAnswer = 16384;
    char Buffer[4096];
    for (;;) {
        // The same Deadline is passed in each round, so arriving bytes do not buy more time.
        if (!Ready(Fd, POLLIN, Deadline))
            return TReceived::TimedOut;
        const ssize_t N = ::recv(Fd, Buffer, sizeof Buffer, 0);
        // Retried by way of Ready, so an interrupted or empty read still ends at the deadline.
        if (N < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (N <= 0)
            return TReceived::Closed;
        // Searches the N bytes of this read alone, as the rest of Buffer is not part of it. For
        // "ab", NUL, "cd", Taken is 2: the NUL and what follows it are dropped.
        const auto* Nul = static_cast<const char*>(std::memchr(Buffer, '\0', N));
        const size_t Taken = Nul ? static_cast<size_t>(Nul - Buffer) : static_cast<size_t>(N);
        // Tested before the append, so Response stays within the bound; exactly 16384 bytes before
        // the NUL still pass.
        if (Response.size() + Taken > MaxAnswer)
            return TReceived::TooLong;
        Response.append(Buffer, Taken);
        if (Nul)
            return TReceived::Answer;
    }
}

// The monitoring verdict of a StatusResponse: 0 OK, 1 degraded, 2 critical.
int StatusVerdict(const std::string& Response) {
    const auto Value = [&Response](const std::string& Name) { return ::Value(Response, Name); };
    // An answer without an Encoder element gives an empty string here and so counts as critical,
    // the same as an unknown state.
    const std::string Encoder = Value("Encoder");
    if (Encoder != "ready" && Encoder != "busy")
        return 2;
    // Reached only with a usable encoder. "ready" with a failing store gives 1; "ready" with any
    // other store text, or none, gives 0.
    return Encoder == "busy" || Value("Store") == "failing" ? 1 : 0;
}

// A CardInfoResponse for people, one "Name: value" line each; 0 valid, 1 replaced, expired, blank
// or unknown, 2 the card could not be read.
int CardVerdict(const std::string& Response) {
    const auto Unescaped = [](std::string Text) {
        // &amp; has to come last: "&amp;lt;" then ends as the text "&lt;", where decoding it first
        // would go on to "<". The search resumes behind the character just put in, so "&amp;amp;"
        // becomes "&amp;" and is not decoded twice.
        for (const auto& [Entity, Char] :
             {std::pair<std::string, std::string>{"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}})
            for (size_t At = Text.find(Entity); At != std::string::npos;
                 At = Text.find(Entity, At + Char.size()))
                Text.replace(At, Entity.size(), Char);
        return Text;
    };
    // The list sets the order of the lines. An element the answer lacks prints nothing, while one
    // sent empty prints its name with no value.
    for (const char* Name :
         {"CardNo", "State", "RoomNo", "PmsRoom", "GuestName", "CheckInTime", "CheckOutTime",
          "IsCopy", "IssuedAt", "Desk", "ReplacedAt", "ReplacedByDesk", "ErasedAt", "ErasedByDesk",
          "ResultMessage", "Reason"})
        if (Response.find(std::string("<") + Name + ">") != std::string::npos)
            std::cout << Name << ": " << Printable(Unescaped(Value(Response, Name))) << "\n";
    // Judged after the printing, so the message and reason of a refused read are still shown. A
    // missing ResultCode counts as a failure too.
    if (Value(Response, "ResultCode") != "200")
        return 2;
    return Value(Response, "State") == "valid" ? 0 : 1;
}

} // namespace

int main(int Argc, char** Argv) {
    std::vector<std::string> Args(Argv + 1, Argv + Argc);
    std::string Host = "127.0.0.1", Port = "8886", Timeout = "60";
    bool PortGiven = false;
    size_t I = 0;
    // Options are taken in pairs and only ahead of the command; a repeated one overrides the
    // earlier. "--port" without a value ends the loop, is taken as the command and reaches the
    // usage text.
    for (; I + 1 < Args.size() &&
           (Args[I] == "--host" || Args[I] == "--port" || Args[I] == "--timeout");
         I += 2) {
        (Args[I] == "--host" ? Host : Args[I] == "--port" ? Port : Timeout) = Args[I + 1];
        // Remembers that a port was named, even if it is 8886: pms-side and link must not fall
        // back on the default.
        PortGiven = PortGiven || Args[I] == "--port";
    }
    if (I >= Args.size())
        return Usage();
    const std::string Command = Args[I++];
    int Seconds = 0;
    // Checked for each command, status included, though status then replaces the value with 10.
    if (!TryStrToInt(Timeout, Seconds) || Seconds < 1 || Seconds > 86400)
        return Usage();
    // One deadline for the whole command: a monitor must hear "critical" in time, and a peer
    // that trickles bytes keeps no one waiting past it.
    if (Command == "pms-side") {
        if (!PortGiven) {
            std::cerr << "velahostra-pms: pms-side needs --port: the port to listen on, which "
                         "the desk's [SysOption] KeyLinkConnect names.\n";
            return 4;
        }
        return RunPmsSide(Host, Port, Seconds, {Args.begin() + static_cast<long>(I), Args.end()});
    }
    if (Command == "health") {
        if (I + 1 != Args.size())
            return Usage();
        return RunHealth(Args[I], Seconds);
    }
    if (Command == "link") {
        // The key link has no port of its own until a desk sets one.
        if (!PortGiven) {
            std::cerr << "velahostra-pms: link needs --port: the desk's [SysOption] "
                         "KeyLinkPort.\n";
            return 4;
        }
        return RunKeyLink(Host, Port, Seconds, {Args.begin() + static_cast<long>(I), Args.end()});
    }
    if (Command == "status")
        Seconds = 10;
    // Set before the request is put together, so time spent reading a document for send counts
    // against it.
    const auto Deadline = TClock::now() + std::chrono::seconds(Seconds);

    std::string Request;
    if (Command == "issue") {
        std::vector<std::string> Positional;
        bool Copy = false, Keep = false;
        std::string RegisterId, RequestId;
        // Options and positional values may be mixed. An unknown option, or --id as the last word
        // without a value, lands in Positional and fails the count of four below.
        for (; I < Args.size(); ++I) {
            if (Args[I] == "--copy")
                Copy = true;
            else if (Args[I] == "--keep")
                Keep = true;
            else if (Args[I] == "--register-id" && I + 1 < Args.size())
                RegisterId = Args[++I];
            else if (Args[I] == "--id" && I + 1 < Args.size())
                RequestId = Args[++I];
            else
                Positional.push_back(Args[I]);
        }
        std::string Building, Floor, Room, InDate, InTime, OutDate, OutTime;
        if (Positional.size() != 4)
            return Usage();
        std::istringstream RoomText(Positional[0]);
        // "A/3/301" gives A, 3 and 301. The third getline has no '/' delimiter, so "A/3/301/2"
        // keeps "301/2" as the room; "A/3" and "A/3/" leave it nothing to read and are refused.
        if (!std::getline(RoomText, Building, '/') || !std::getline(RoomText, Floor, '/') ||
            !std::getline(RoomText, Room) || !SplitDateTime(Positional[2], InDate, InTime) ||
            !SplitDateTime(Positional[3], OutDate, OutTime))
            return Usage();
        std::string IdAttribute;
        if (!RequestId.empty()) {
            IdAttribute = " id=\"";
            // Inside an attribute a quote would end the value, so one still present after
            // EscapeXml is written as an entity: a"b becomes a&quot;b.
            for (const char C : EscapeXml(RequestId))
                IdAttribute += C == '"' ? std::string("&quot;") : std::string(1, C);
            IdAttribute += '"';
        }
        Request = "<DoorRequest type=\"IssueCard\"" + IdAttribute + "><Head/><RegisterId>" +
                  EscapeXml(RegisterId) + "</RegisterId><Building>" + EscapeXml(Building) +
                  "</Building><Floor>" + EscapeXml(Floor) + "</Floor><Room>" + EscapeXml(Room) +
                  "</Room><Guest>" + EscapeXml(Positional[1]) + "</Guest><CheckInDate>" +
                  EscapeXml(InDate) + "</CheckInDate><CheckInTime>" + EscapeXml(InTime) +
                  "</CheckInTime><CheckOutDate>" + EscapeXml(OutDate) +
                  "</CheckOutDate><CheckOutTime>" + EscapeXml(OutTime) + "</CheckOutTime><IsCopy>" +
                  (Copy ? "1" : "0") + "</IsCopy>" +
                  (Keep ? "<KeepConnection>1</KeepConnection>" : "") + "</DoorRequest>";
    } else if (Command == "read" && I == Args.size()) {
        Request = "<DoorRequest type=\"ReadCard\"><Head/></DoorRequest>";
    } else if (Command == "erase" && I == Args.size()) {
        Request = "<DoorRequest type=\"EraseCard\"><Head/></DoorRequest>";
    } else if (Command == "card" && I == Args.size()) {
        Request = "<Request type=\"CardInfo\" detail=\"1\"/>";
    } else if (Command == "status" && I == Args.size()) {
        Request = "<Request type=\"Status\"/>";
    } else if (Command == "send" && I + 1 == Args.size()) {
        std::ifstream File;
        // File is declared outside the branch below because In may point to it until the text has
        // been read.
        std::istream* In = &std::cin;
        if (Args[I] != "-") {
            File.open(Args[I], std::ios::binary);
            if (!File) {
                std::cerr << "velahostra-pms: cannot read " << Args[I] << "\n";
                return 4;
            }
            In = &File;
        }
        // Taken byte for byte and not parsed, so malformed XML can be sent as well.
        Request.assign(std::istreambuf_iterator<char>(*In), {});
    } else {
        // Also reached by a known command with too many or too few arguments, since the branches
        // above test the count.
        return Usage();
    }

    const bool Status = Command == "status";
    const int Fd = Connect(Host, Port, Deadline, "DoorlockPortNo");
    // For a monitor an unreachable interface is critical, hence 2 where the other commands return
    // 3.
    if (Fd < 0)
        return Status ? 2 : 3;
    // The NUL marks the end of the request, as it marks the end of the answer in Receive.
    Request.push_back('\0');
    // A send cut short still reads: what the interface said before it closed is the answer.
    SendAll(Fd, Request, Deadline);
    std::string Response;
    const TReceived Received = Receive(Fd, Deadline, Response);
    // Closed ahead of the switch, so none of the returns below has to release it.
    close(Fd);
    switch (Received) {
    case TReceived::Answer:
        break;
    case TReceived::Closed:
        std::cerr << "velahostra-pms: the interface closed the connection without a response; "
                     "see its log file for why.\n";
        return 2;
    case TReceived::TooLong:
        std::cerr << "velahostra-pms: the answer is longer than 16384 bytes, which no answer of "
                     "the interface is; is this its DoorlockPortNo?\n";
        return 2;
    case TReceived::TimedOut:
        std::cerr << "velahostra-pms: no whole answer within " << Seconds
                  << " seconds; see the interface's log file, or give more with --timeout.\n";
        return 2;
    }
    // Comes before the raw print: card shows its own readable lines instead of the XML.
    if (Command == "card")
        return CardVerdict(Response);
    std::cout << Printable(Response) << "\n";
    if (Status)
        return StatusVerdict(Response);
    // An answer of its own kind (the status request's) has no result code: it is well-formed.
    if (Response.rfind("<DoorResponse>", 0) != 0)
        return 0;
    // A DoorResponse with another code, or with none, gives 1.
    return Response.find("<ResultCode>200</ResultCode>") != std::string::npos ? 0 : 1;
}
