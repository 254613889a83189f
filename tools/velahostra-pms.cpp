// velahostra-pms [--host H] [--port P] COMMAND ...
// Plays the PMS against the door-lock interface: sends one request and prints the response.

#include "handlers/MessageConventions.h"

#include <arpa/inet.h>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <netdb.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

int Usage() {
    std::cerr
        << "usage: velahostra-pms [--host H] [--port P] COMMAND ...\n"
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
           "Host and port default to 127.0.0.1 and 8886. Exit status: 0 for ResultCode 200\n"
           "or an answer of its own kind (send of a Status request: StatusResponse),\n"
           "1 for 500, 2 when the connection closed without a response, 3 when the\n"
           "connection could not be made, 4 for a usage error. For status: 0 a key can be\n"
           "made now, 1 degraded (encoder busy, store failing), 2 it cannot (encoder not\n"
           "initialised or hung, no answer within 10 seconds, no connection).\n";
    return 4;
}

bool SplitDateTime(const std::string& Text, std::string& Date, std::string& Time) {
    const size_t Blank = Text.find(' ');
    if (Blank == std::string::npos)
        return false;
    Date = Text.substr(0, Blank);
    Time = Text.substr(Blank + 1);
    return true;
}

int Connect(const std::string& Host, const std::string& Port) {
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
    for (addrinfo* A = Found; A && Fd < 0; A = A->ai_next) {
        Fd = socket(A->ai_family, A->ai_socktype, A->ai_protocol);
        if (Fd >= 0 && connect(Fd, A->ai_addr, A->ai_addrlen) != 0) {
            Error = errno;
            close(Fd);
            Fd = -1;
        }
    }
    freeaddrinfo(Found);
    if (Fd < 0)
        std::cerr << "velahostra-pms: cannot connect to " << Host << ":" << Port << ": "
                  << std::strerror(Error)
                  << " (is velahostra-interface running, and is this its DoorlockPortNo?)\n";
    return Fd;
}

// The text of the answer's element Name, as sent (escaped).
std::string Value(const std::string& Response, const std::string& Name) {
    const size_t Start = Response.find("<" + Name + ">");
    const size_t End = Response.find("</" + Name + ">");
    if (Start == std::string::npos || End == std::string::npos)
        return std::string();
    return Response.substr(Start + Name.size() + 2, End - Start - Name.size() - 2);
}

// The monitoring verdict of a StatusResponse: 0 OK, 1 degraded, 2 critical.
int StatusVerdict(const std::string& Response) {
    const auto Value = [&Response](const std::string& Name) { return ::Value(Response, Name); };
    const std::string Encoder = Value("Encoder");
    if (Encoder != "ready" && Encoder != "busy")
        return 2;
    return Encoder == "busy" || Value("Store") == "failing" ? 1 : 0;
}

// A CardInfoResponse for people, one "Name: value" line each; 0 valid, 1 replaced, expired, blank
// or unknown, 2 the card could not be read.
int CardVerdict(const std::string& Response) {
    const auto Unescaped = [](std::string Text) {
        for (const auto& [Entity, Char] :
             {std::pair<std::string, std::string>{"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}})
            for (size_t At = Text.find(Entity); At != std::string::npos;
                 At = Text.find(Entity, At + Char.size()))
                Text.replace(At, Entity.size(), Char);
        return Text;
    };
    for (const char* Name :
         {"CardNo", "State", "RoomNo", "GuestName", "CheckInTime", "CheckOutTime", "IsCopy",
          "IssuedAt", "Desk", "ReplacedAt", "ReplacedByDesk", "ErasedAt", "ErasedByDesk",
          "ResultMessage", "Reason"})
        if (Response.find(std::string("<") + Name + ">") != std::string::npos)
            std::cout << Name << ": " << Unescaped(Value(Response, Name)) << "\n";
    if (Value(Response, "ResultCode") != "200")
        return 2;
    return Value(Response, "State") == "valid" ? 0 : 1;
}

} // namespace

int main(int Argc, char** Argv) {
    std::vector<std::string> Args(Argv + 1, Argv + Argc);
    std::string Host = "127.0.0.1", Port = "8886";
    size_t I = 0;
    for (; I + 1 < Args.size() && (Args[I] == "--host" || Args[I] == "--port"); I += 2)
        (Args[I] == "--host" ? Host : Port) = Args[I + 1];
    if (I >= Args.size())
        return Usage();
    const std::string Command = Args[I++];

    std::string Request;
    if (Command == "issue") {
        std::vector<std::string> Positional;
        bool Copy = false, Keep = false;
        std::string RegisterId, RequestId;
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
        if (!std::getline(RoomText, Building, '/') || !std::getline(RoomText, Floor, '/') ||
            !std::getline(RoomText, Room) || !SplitDateTime(Positional[2], InDate, InTime) ||
            !SplitDateTime(Positional[3], OutDate, OutTime))
            return Usage();
        std::string IdAttribute;
        if (!RequestId.empty()) {
            IdAttribute = " id=\"";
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
        std::istream* In = &std::cin;
        if (Args[I] != "-") {
            File.open(Args[I], std::ios::binary);
            if (!File) {
                std::cerr << "velahostra-pms: cannot read " << Args[I] << "\n";
                return 4;
            }
            In = &File;
        }
        Request.assign(std::istreambuf_iterator<char>(*In), {});
    } else {
        return Usage();
    }

    const bool Status = Command == "status";
    const int Fd = Connect(Host, Port);
    if (Fd < 0)
        return Status ? 2 : 3;
    if (Status) {
        // A monitor must hear "critical", not wait along with a hung interface.
        const timeval Limit{10, 0};
        setsockopt(Fd, SOL_SOCKET, SO_RCVTIMEO, &Limit, sizeof Limit);
    }
    Request.push_back('\0');
    for (size_t Done = 0; Done < Request.size();) {
        const ssize_t N = send(Fd, Request.data() + Done, Request.size() - Done, MSG_NOSIGNAL);
        if (N <= 0)
            break;
        Done += static_cast<size_t>(N);
    }
    std::string Response;
    char Buffer[4096];
    for (;;) {
        const ssize_t N = recv(Fd, Buffer, sizeof Buffer, 0);
        if (N <= 0)
            break;
        Response.append(Buffer, static_cast<size_t>(N));
        if (Response.find('\0') != std::string::npos)
            break;
    }
    close(Fd);
    const size_t Nul = Response.find('\0');
    if (Nul == std::string::npos) {
        std::cerr << "velahostra-pms: the interface closed the connection without a response; "
                     "see its log file for why.\n";
        return 2;
    }
    Response.resize(Nul);
    if (Command == "card")
        return CardVerdict(Response);
    std::cout << Response << "\n";
    if (Status)
        return StatusVerdict(Response);
    // An answer of its own kind (the status request's) has no result code: it is well-formed.
    if (Response.rfind("<DoorResponse>", 0) != 0)
        return 0;
    return Response.find("<ResultCode>200</ResultCode>") != std::string::npos ? 0 : 1;
}
