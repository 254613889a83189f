#pragma once

#include "platform/TcpServer.h"
#include "platform/Xml.h"

#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

class TLogFile;

// What the interface server calls for each request: parse, act, log and answer on the same
// connection. One object serves one request.
class TMessageHandler {
public:
    virtual ~TMessageHandler() = default;
    virtual void HandleRequest(TConnection& Connection, const std::string& Text) = 0;
};

// Escapes '&', '<' and '>' so a value can never break or forge the response document; control
// characters XML cannot hold (NUL among them) and bytes that are not UTF-8 become '?'.
std::string EscapeXml(std::string_view Value);

// "<Name>" + escaped Value + "</Name>".
void AppendElement(std::string& Xml, std::string_view Name, std::string_view Value);

// The request's type with every character up to and including the space removed from both ends.
std::string TrimType(std::string_view Type);

class EMissingArgument : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The value of the root's child at Position; throws EMissingArgument when there is none, which
// ends the request without a response.
std::string Argument(const TXmlNode& Root, int Position);

// Writes Text as UTF-8 followed by one NUL; the write error's message when that fails.
std::optional<std::string> WriteResponse(TConnection& Connection, std::string_view Text);

// The three fields every DoorResponse starts with; each handler unit's TResponse adds its own.
struct TResponseHeader {
    std::string RequestID;
    std::string ResultCode;
    std::string ResultMessage;

    void SetOutcome(bool Success, std::string_view SuccessMessage, std::string_view FailMessage) {
        ResultCode = Success ? "200" : "500";
        ResultMessage = Success ? SuccessMessage : FailMessage;
    }
};

// The DoorResponse envelope: the header's three elements, then the handler's own, in order.
std::string
BuildDoorResponse(const TResponseHeader& Header,
                  std::initializer_list<std::pair<std::string_view, std::string_view>> OwnElements);

// What a request is answered with, as a value the request's life sends and logs: a document (a
// DoorResponse, or one of its own such as StatusResponse), or nothing at all (Send false; Xml is
// then what the log's response line shows, the handler's untouched DoorResponse).
// A request this connection may not make: logged by its handler, the connection is closed without
// an answer.
class ERequestRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct TAnswer {
    std::string Xml;
    bool Send = true;

    static TAnswer Nothing(std::string Logged) { return {std::move(Logged), false}; }
};

// How much of the request's life a handler logs. Full: every line, and a failed write. Short:
// only the request and the outcome line; a failed write is dropped.
enum class TLogForm { Full, Short };

// The life of a DoorResponse request: log it, parse it, dispatch on its type, send the answer the
// dispatch returns (a failed write logged in the full form), log it and the end. Handlers supply
// the dispatch alone.
class TDoorResponseHandler : public TMessageHandler {
public:
    void HandleRequest(TConnection& Connection, const std::string& Text) final;

protected:
    TDoorResponseHandler(TLogFile& Log, TLogForm AForm) : LogFile(Log), Form(AForm) {}

    // Compares Type with the handler's request types in order; on a match carries out the
    // operation, logs its outcome line and returns its answer. A type no row names is answered
    // with nothing.
    virtual TAnswer Dispatch(const std::string& Type, const TXmlNode& Root) = 0;

    void Log(std::string_view Message) const;

private:
    TLogFile& LogFile;
    TLogForm Form;
};
