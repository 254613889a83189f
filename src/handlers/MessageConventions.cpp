/*
 * Holds what the message handlers share: escaping and building response XML, fetching request
 * arguments, and the fixed course of a DoorResponse request. HandleRequest logs the text, parses
 * it, passes the type and root to the derived class's Dispatch and sends the document that comes
 * back. An exception from parsing or Dispatch passes on to the caller before anything is sent.
 */
#include "handlers/MessageConventions.h"

#include "config/LogFileUnit.h"
#include "platform/AnsiText.h"
#include "platform/Text.h"

std::string EscapeXml(std::string_view Value) {
    // Device texts may hold anything; the response must stay UTF-8 XML whose only NUL is its end.
    const std::string Text = AnsiText::IsWellFormedUtf8(Value)
                                 ? std::string(Value)
                                 : AnsiText::ReplaceIllFormedUtf8(Value);
    std::string Out;
    Out.reserve(Text.size());
    for (char C : Text) {
        // The cast matters where char is signed: the bytes of a Chinese character are 0x80 and
        // above, would compare as negative, and would each turn into '?'.
        if (static_cast<unsigned char>(C) < 0x20 && C != '\t' && C != '\n' && C != '\r') {
            Out += '?'; // no XML 1.0 document may hold it
            continue;
        }
        // "a<b&c" becomes "a&lt;b&amp;c". Quotes stay as they are, because AppendElement puts
        // values between tags and not in attributes.
        switch (C) {
        case '&':
            Out += "&amp;";
            break;
        case '<':
            Out += "&lt;";
            break;
        case '>':
            Out += "&gt;";
            break;
        default:
            Out += C;
        }
    }
    return Out;
}

void AppendElement(std::string& Xml, std::string_view Name, std::string_view Value) {
    Xml += '<';
    // Name is not escaped, so callers must pass a valid element name.
    Xml += Name;
    Xml += '>';
    Xml += EscapeXml(Value);
    Xml += "</";
    Xml += Name;
    Xml += '>';
}

std::string TrimType(std::string_view Type) {
    return Text::Trim(Type);
}

std::string Argument(const TXmlNode& Root, int Position) {
    if (auto Child = Root.Child(Position))
        return Child->Value();
    throw EMissingArgument("The request has no argument at position " + std::to_string(Position) +
                           ".");
}

std::optional<std::string> WriteResponse(TConnection& Connection, std::string_view Text) {
    std::string Bytes(Text);
    // Pushed onto the string so that the NUL counts in its size and is written with the text.
    Bytes.push_back('\0');
    try {
        Connection.Write(Bytes);
        return std::nullopt;
    } catch (const std::exception& Error) {
        // The failure comes back as a value, so each caller decides whether to log or drop it.
        return std::string(Error.what());
    }
}

std::string BuildDoorResponse(
    const TResponseHeader& Header,
    std::initializer_list<std::pair<std::string_view, std::string_view>> OwnElements) {
    std::string Xml = "<DoorResponse>";
    AppendElement(Xml, "RequestID", Header.RequestID);
    AppendElement(Xml, "ResultCode", Header.ResultCode);
    AppendElement(Xml, "ResultMessage", Header.ResultMessage);
    for (const auto& [Name, Value] : OwnElements)
        AppendElement(Xml, Name, Value);
    Xml += "</DoorResponse>";
    return Xml;
}

void TDoorResponseHandler::HandleRequest(TConnection& Connection, const std::string& Text) {
    const bool Full = Form == TLogForm::Full;
    // The request's entries in three writes: up to the encoder call (the encoder flushes), up to
    // the answer, and the rest.
    TLogBatch::TScope Batch(LogFile);
    Log("收到消息: \r\n" + Text);
    TXmlDocument Document;
    Document.LoadFromText(Text);
    const TXmlNode Root = Document.Root();
    const std::string Type = TrimType(Root.Attribute("type"));
    if (Full)
        Log("执行操作->");
    const TAnswer Answer = Dispatch(Type, Root);
    // Puts the operation's entries in the log before the network write begins.
    Batch.Batch().Flush();
    // A failed write does not stop the request: in the Full form its error is logged and the
    // closing lines still follow.
    if (Answer.Send)
        if (auto Error = WriteResponse(Connection, Answer.Xml); Error && Full)
            Log(*Error);
    if (Full) {
        Log("返回数据:" + Answer.Xml);
        Log("完成一次操作");
    }
}

void TDoorResponseHandler::Log(std::string_view Message) const {
    LogFile.Write(Message);
}
