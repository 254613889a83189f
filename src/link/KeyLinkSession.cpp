/*
 * Runs the link's conversation: received bytes go through Reader, which yields events, and
 * Received answers link records itself and passes key records to the handlers. LinkState moves
 * from Idle to Started when the description is sent, and to Alive on the PMS's LA. Everything sent
 * passes through Send, which converts the record for the wire and serialises the frames. Handlers
 * may answer later from another thread, so LinkState is atomic and Send takes a lock.
 */
#include "link/KeyLinkSession.h"

#include "link/KeyAnswer.h"
#include "link/KeyClearText.h"
#include "link/KeyRead.h"
#include "link/KeyRecordTypes.h"

#include <utility>

namespace {

// The first 200 bytes of a frame for the log, which writes control characters as \xNN itself.
std::string Shown(const std::string& Raw) {
    return Raw.size() > 200 ? Raw.substr(0, 200) + "…" : Raw;
}

} // namespace

TKeyLinkSession::TKeyLinkSession(THandlers AHandlers)
    : TKeyLinkSession(std::move(AHandlers), TText{nullptr, false}) {}

// Reader's initialiser reads Text, so Text must stay declared before Reader. The code page is kept
// as a pointer, here and in the decoder, and must outlive the session.
TKeyLinkSession::TKeyLinkSession(THandlers AHandlers, TText AText)
    : Handlers(std::move(AHandlers)), Text(AText),
      Reader(Text.CodePage && !Text.CodePage->IsUtf8()
                 ? KeyRecord::TReader::TDecode(
                       [Page = Text.CodePage](std::string_view Body) { return Page->ToUtf8(Body); })
                 : KeyRecord::TReader::TDecode()) {}

std::string TKeyLinkSession::Version() {
    return VELAHOSTRA_VERSION;
}

// Record is a copy, so the caller's record keeps its Chinese CT. The translation can be longer
// than the original, hence the cut after it.
std::string TKeyLinkSession::Wire(KeyRecord::TRecord Record) const {
    if (Text.English)
        for (auto& [Id, Value] : Record.Fields)
            if (Id == "CT")
                Value = KeyClearText::Clipped(KeyClearText::English(Value));
    const std::string Frame = KeyRecord::Encode(Record);
    return Text.CodePage ? Text.CodePage->FromUtf8(Frame) : Frame;
}

void TKeyLinkSession::Send(const KeyRecord::TRecord& Record) {
    const std::string Frame = Wire(Record);
    // Held across the handler's call, so two threads' frames cannot mix; the conversion is done
    // before it.
    std::lock_guard Lock(SendMutex);
    Handlers.Send(Frame);
}

// Now gives twelve characters: "240131093000" becomes DA "240131" and TI "093000". With fewer than
// six the second substr would throw.
KeyRecord::TRecord TKeyLinkSession::Stamped(const char* Type) const {
    const std::string Stamp = Handlers.Now();
    KeyRecord::TRecord Out{Type, {}, {}};
    return Out.With("DA", Stamp.substr(0, 6)).With("TI", Stamp.substr(6));
}

// The state is set after LA has gone out. An LS on a live link therefore takes it back from Alive
// to Started until the PMS's next LA; key records are still taken meanwhile.
void TKeyLinkSession::Describe() {
    Answer(Stamped("LD").With("V#", Version()).With("IF", "DL"));
    for (const auto& Type : KeyRecord::RecordTypes)
        Answer(KeyRecord::TRecord{"LR", {}, {}}
                   .With("RI", std::string(Type.Id))
                   .With("FL", std::string(Type.Fields)));
    Answer(Stamped("LA"));
    LinkState = TState::Started;
}

void TKeyLinkSession::Start() {
    Handlers.Log("钥匙接口未收到 LS，由本方开始链路");
    Answer(Stamped("LS"));
    Describe();
}

void TKeyLinkSession::End() {
    Answer(Stamped("LE"));
}

// Logs the record before Wire converts it, so the log shows the CT in Chinese even when the PMS
// gets English.
void TKeyLinkSession::Answer(const KeyRecord::TRecord& Record) {
    Handlers.Log("钥匙接口发送: " + Shown(KeyRecord::Encode(Record)));
    Send(Record);
}

// Handles the events in the order they came. A false return drops the events left in this batch
// and tells the caller that the link is over.
bool TKeyLinkSession::Received(std::string_view Bytes) {
    using TKind = KeyRecord::TEvent::TKind;
    for (const auto& Event : Reader.Feed(Bytes)) {
        switch (Event.Kind) {
        case TKind::Stray:
            // An XML request sent to the link's port: its sender is told now, by the close, not
            // at its own time-out.
            if (const size_t First = Event.Raw.find_first_not_of(" \t\r\n");
                First != std::string::npos && Event.Raw[First] == '<') {
                Handlers.Log("钥匙接口端口收到 XML 请求，不是钥匙接口的记录，连接已关闭：XML "
                             "请求应发往门锁接口端口 [SysOption] DoorlockPortNo: " +
                             Shown(Event.Raw));
                // Set before the return so that SentXml can tell this ending from an LE.
                Misdirected = true;
                return false;
            }
            Handlers.Log("钥匙接口收到记录以外的字节，已忽略: " + Shown(Event.Raw));
            continue;
        case TKind::TooLong:
            // The frame's first byte is dropped before parsing; a start that does not parse, or is
            // neither KR nor KD, is only logged.
            Handlers.Log("钥匙接口收到超过 4096 字节的记录，已丢弃: " + Shown(Event.Raw));
            // A request whose start can be read is told why it was not done.
            if (const auto Start = KeyRecord::Parse(
                    Text.CodePage ? Text.CodePage->ToUtf8(std::string_view(Event.Raw).substr(1))
                                  : Event.Raw.substr(1));
                Start && (Start->Type == "KR" || Start->Type == "KD"))
                Answer(KeyAnswer(*Start, "UR", "记录超过 4096 字节", {}));
            continue;
        case TKind::Malformed:
            Handlers.Log("钥匙接口收到无法识别的记录，已忽略: " + Shown(Event.Raw));
            continue;
        case TKind::Record:
            break;
        }
        const KeyRecord::TRecord& Record = Event.Record;
        Handlers.Log("钥匙接口收到: " + Shown(Event.Raw));
        if (Record.Type == "LS") {
            // Every LS, the first and each alive check, gets the link's description.
            Describe();
        } else if (Record.Type == "LA") {
            // The PMS's LA makes the link alive; an LA on a live link is never answered (that
            // would be a ping-pong).
            if (LinkState == TState::Started) {
                // An LA while Idle changes nothing: the description has to go out first.
                LinkState = TState::Alive;
                Handlers.Log("钥匙接口链路已建立");
            }
        } else if (Record.Type == "LE") {
            Answer(Stamped("LE"));
            return false;
        } else if ((Record.Type == "KR" || Record.Type == "KD") && LinkState == TState::Idle) {
            // The Idle tests stand before the handler branches; after them, a key would be written
            // on a link that never started.
            Handlers.Log("钥匙接口链路未建立（PMS 尚未发 LS），" + Record.Type + " 未执行");
            Answer(KeyAnswer(Record, "UR", "链路未建立", {}));
        } else if (Record.Type == "KZ" && Handlers.KeyRead && LinkState == TState::Idle) {
            Answer(KeyReadRefusal(Record, "UR", "链路未建立"));
        } else if (Record.Type == "KZ" && Handlers.KeyRead) {
            Handlers.KeyRead(Record);
        } else if (Record.Type == "KR" && Handlers.KeyRequest) {
            // The handler's answer is not awaited here; it comes back through Send.
            Handlers.KeyRequest(Record);
        } else if (Record.Type == "KD" && Handlers.KeyDelete) {
            Handlers.KeyDelete(Record);
        } else {
            // KZ without a handler also ends here, as do KR and KD without one once the link has
            // started.
            Handlers.Log("钥匙接口不处理 " + Record.Type + " 记录，已忽略");
        }
    }
    return true;
}
