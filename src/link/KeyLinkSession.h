#pragma once

#include "link/KeyRecord.h"
#include "platform/AnsiText.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

// One key link's conversation, apart from its socket: the bytes that came in, the records that go
// out. Link records are answered here; key requests (KR) and deletes (KD) go to the caller's
// handlers, which answer through Send when their key is made (while a key is written the link
// keeps reading, so the link stays alive). Stray bytes, frames too long and malformed frames are
// logged and skipped (a key record too long to take is answered UR): the link stays open. Key
// records before the PMS started the link (LS) are answered UR.
class TKeyLinkSession {
public:
    struct THandlers {
        std::function<void(const std::string&)> Send; // a whole frame; any thread
        std::function<void(const std::string&)> Log;
        std::function<void(const KeyRecord::TRecord&)> KeyRequest, KeyDelete;
        std::function<std::string()> Now; // "yymmdd" and "hhmmss", for LD and LA
        // KZ, the key read; empty: not served (ignored, as the norm lets a lock system).
        std::function<void(const KeyRecord::TRecord&)> KeyRead = {};
    };
    // The link's text: its code page (none: UTF-8) and whether CT is said in English.
    struct TText {
        const AnsiText::TCodePage* CodePage = nullptr;
        bool English = false;
    };
    explicit TKeyLinkSession(THandlers AHandlers);
    TKeyLinkSession(THandlers AHandlers, TText AText);

    // Takes what the link delivered; false once the PMS ended the link (LE), which is answered.
    bool Received(std::string_view Bytes);
    // Where the link stands: Idle before any LS; Started once this side has sent its
    // description (LD, an LR per record type, LA) and waits for the PMS's LA; Alive after it.
    enum class TState { Idle, Started, Alive };
    TState State() const { return LinkState; }
    // The peer sent an XML request, not link records: the link was ended for that.
    bool SentXml() const { return Misdirected; }
    // Starts the link from this side (a PMS that sent no LS in time): LS, then the description.
    void Start();
    // Ends the link from this side (an orderly stop): sends LE.
    void End();
    // Sends a record (the handlers' answers), whole, never inside another frame.
    void Send(const KeyRecord::TRecord& Record);

    // The program's version, as the description (LD) gives it.
    static std::string Version();

private:
    void Answer(const KeyRecord::TRecord& Record);
    // The record of that type with this side's date and time.
    KeyRecord::TRecord Stamped(const char* Type) const;
    // LD, an LR per record type, LA: the answer to every LS.
    void Describe();
    // The record as the link carries it: CT in the link's language, text in its code page.
    std::string Wire(KeyRecord::TRecord Record) const;

    THandlers Handlers;
    bool Misdirected = false;
    TText Text;
    KeyRecord::TReader Reader;
    // Key records are taken once the link started (a PMS that sends them before its LA is
    // served: many do).
    std::atomic<TState> LinkState{TState::Idle};
    std::mutex SendMutex;
};
