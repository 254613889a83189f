/*
 * Asks a status page for its health over one plain HTTP request and turns the answer into a line
 * of text and an exit status. The URL is split into host, port and path, the request is sent, and
 * the answer is read until the server closes; then the JSON body's status picks the result.
 * Connecting and reading share one deadline, and whatever fails on the way ends as UNKNOWN.
 */
#include "PmsHealth.h"

#include "platform/TcpClient.h"

#include <chrono>
#include <iostream>
#include <optional>

namespace {

int Unknown(const std::string& Why) {
    std::cout << "UNKNOWN - " << Why << "\n";
    return 3;
}

// The text value of Key in our own health answer ({"status":"ok","why":"…",…}), unescaped.
std::optional<std::string> Value(const std::string& Json, const std::string& Key) {
    // A plain text search, not a JSON parser: it finds only a string value written with no space
    // after the colon, and the first match wins.
    const std::string Start = "\"" + Key + "\":\"";
    size_t At = Json.find(Start);
    if (At == std::string::npos)
        return std::nullopt;
    std::string Out;
    for (At += Start.size(); At < Json.size() && Json[At] != '"'; ++At) {
        // Drops the backslash and keeps the character after it, so an escaped quote does not end
        // the value.
        if (Json[At] == '\\' && At + 1 < Json.size())
            ++At;
        Out += Json[At];
    }
    return Out;
}

} // namespace

int RunHealth(const std::string& Url, int Seconds) {
    const std::string Scheme = "http://";
    if (Url.rfind(Scheme, 0) != 0)
        return Unknown("the URL must be http://HOST:PORT[/health], not " + Url);
    std::string Rest = Url.substr(Scheme.size()), Path = "/health";
    // "pc1:8080/x" becomes Rest "pc1:8080" and Path "/x"; without a slash the default path stays.
    if (const size_t Slash = Rest.find('/'); Slash != std::string::npos) {
        Path = Rest.substr(Slash);
        Rest.resize(Slash);
    }
    std::string Host;
    int Port = 0;
    if (!SplitHostPort(Rest, Host, Port))
        return Unknown("the URL must name HOST:PORT, not " + Rest);
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(Seconds);
    // Worked out anew at each call, so time spent connecting is taken from the time left for
    // reading.
    const auto Left = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
            Deadline - std::chrono::steady_clock::now());
    };
    std::string Why;
    const auto Connection = ConnectTcp(Host, Port, Left(), Why);
    if (!Connection)
        return Unknown("no connection to " + Rest + ": " + Why);
    std::string Answer;
    try {
        Connection->Write("GET " + Path + " HTTP/1.0\r\nHost: " + Rest +
                          "\r\nConnection: close\r\n\r\n");
        // The request asks for HTTP/1.0 and a closed connection, so the close marks the end of the
        // answer. The 1 MiB limit stops a server that keeps sending.
        while (Answer.size() < 1024 * 1024) {
            if (Left().count() <= 0)
                return Unknown("no whole answer from " + Rest + " within " +
                               std::to_string(Seconds) + " s");
            const auto Bytes = Connection->ReadSomeWithin(Left());
            if (!Bytes)
                continue;
            Answer += *Bytes;
        }
    } catch (const std::exception&) {
        // the server closed the connection: the answer is whole
    }
    const size_t Body = Answer.find("\r\n\r\n");
    if (Answer.rfind("HTTP/1.", 0) != 0 || Body == std::string::npos)
        return Unknown(Rest + " did not answer in HTTP");
    // "HTTP/1.1 " is nine characters, so the code stands at 9 to 11; "HTTP/1.1 404 Not Found" is
    // reported as "404 Not Found".
    if (Answer.compare(9, 3, "200") != 0)
        return Unknown(Rest + " answered " + Answer.substr(9, Answer.find('\r') - 9));
    const std::string Json = Answer.substr(Body + 4);
    const auto Status = Value(Json, "status");
    const std::string Said = Value(Json, "why").value_or("");
    // A missing status equals none of the three words and falls through to UNKNOWN.
    if (Status == "ok") {
        std::cout << "OK - " << Said << "\n";
        return 0;
    }
    if (Status == "warning") {
        std::cout << "WARNING - " << Said << "\n";
        return 1;
    }
    if (Status == "critical") {
        std::cout << "CRITICAL - " << Said << "\n";
        return 2;
    }
    return Unknown(Rest + Path + " is no VelaHostra health check");
}
