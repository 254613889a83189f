/*
 * Writes records into frames and cuts a byte stream back into records. TReader::Feed is a state
 * machine run byte by byte, and its members carry over between calls, so a frame may arrive in
 * several reads. At an ETX it decodes the body if a decoder was given and hands it to Parse. Parse
 * tells a body without a readable type (nullopt) from one with a damaged field (Unreadable set,
 * the readable fields kept).
 */
#include "link/KeyRecord.h"

#include "platform/AnsiText.h"

namespace KeyRecord {

namespace {

bool IsTypeChar(char C) {
    return (C >= 'A' && C <= 'Z') || (C >= '0' && C <= '9');
}

// A field id: two printable ASCII characters other than '|'.
bool IsIdChar(char C) {
    return C > ' ' && C < 0x7F && C != '|';
}

// A value the program can use: UTF-8 without control characters.
bool Readable(std::string_view Value) {
    if (!AnsiText::IsWellFormedUtf8(Value))
        return false;
    // The cast matters where char is signed: bytes from 0x80 up would be negative there and count
    // as control characters, which would refuse all Chinese text.
    for (const char C : Value)
        if (static_cast<unsigned char>(C) < 0x20 || C == 0x7F)
            return false;
    return true;
}

} // namespace

std::optional<std::string> TRecord::Field(std::string_view Id) const {
    for (const auto& [Name, Value] : Fields)
        if (Name == Id)
            return Value;
    return std::nullopt;
}

TRecord& TRecord::With(std::string Id, std::string Value) {
    Fields.emplace_back(std::move(Id), std::move(Value));
    return *this;
}

std::string Encode(const TRecord& Record) {
    std::string Out(1, Stx);
    Out += Record.Type + '|';
    for (const auto& [Id, Value] : Record.Fields)
        Out += Id + Value + '|';
    return Out + Etx;
}

std::optional<TRecord> Parse(std::string_view Body) {
    // The shortest body is a type and its '|', which gives a record without fields.
    if (Body.size() < 3 || !IsTypeChar(Body[0]) || !IsTypeChar(Body[1]) || Body[2] != '|')
        return std::nullopt;
    TRecord Record;
    Record.Type = std::string(Body.substr(0, 2));
    Body.remove_prefix(3);
    while (!Body.empty()) {
        const size_t End = Body.find('|');
        if (End == std::string_view::npos) {
            Record.Unreadable = "a field without its closing '|'";
            break;
        }
        const std::string_view Field = Body.substr(0, End);
        Body.remove_prefix(End + 1);
        if (Field.size() < 2 || !IsIdChar(Field[0]) || !IsIdChar(Field[1])) {
            // The bad field is already cut from Body, so reading goes on with the next one. A
            // later fault overwrites this text, so Unreadable names the last one found.
            Record.Unreadable = "a field without a two-character id";
            continue;
        }
        const std::string_view Value = Field.substr(2);
        if (!Readable(Value)) {
            Record.Unreadable = "field " + std::string(Field.substr(0, 2)) +
                                " is not UTF-8 text without control characters";
            continue;
        }
        Record.Fields.emplace_back(std::string(Field.substr(0, 2)), std::string(Value));
    }
    return Record;
}

std::vector<TEvent> TReader::Feed(std::string_view Bytes) {
    std::vector<TEvent> Events;
    const auto ReportStray = [&] {
        if (!Stray.empty())
            Events.push_back({TEvent::TKind::Stray, {}, std::exchange(Stray, {})});
    };
    for (const char C : Bytes) {
        if (C == Stx) {
            if (InFrame && !Dropping)
                Stray += Frame; // a frame that never ended
            ReportStray();
            Frame.assign(1, Stx);
            InFrame = true;
            Dropping = false;
            continue;
        }
        if (!InFrame) {
            // Stray bytes beyond MaxFrame are discarded until the next report, which bounds the
            // memory noise can take.
            if (Stray.size() < MaxFrame)
                Stray += C;
            continue;
        }
        if (Dropping)
            continue;
        if (C != Etx) {
            Frame += C;
            // Frame counts its STX, so byte 4097 trips this. InFrame stays true and Dropping then
            // swallows everything, an ETX included, up to the next STX.
            if (Frame.size() > MaxFrame) {
                Events.push_back({TEvent::TKind::TooLong, {}, Frame.substr(0, MaxFrame)});
                Frame.clear();
                Dropping = true;
            }
            continue;
        }
        InFrame = false;
        // Decoding waits for the ETX, so a character split between two reads is whole by now. The
        // STX is put back because the code below strips it in both cases.
        if (Decode)
            Frame = Stx + Decode(std::string_view(Frame).substr(1));
        const std::string_view Body = std::string_view(Frame).substr(1);
        if (auto Record = Parse(Body))
            Events.push_back({TEvent::TKind::Record, std::move(*Record), Frame + Etx});
        else
            Events.push_back({TEvent::TKind::Malformed, {}, Frame + Etx});
        Frame.clear();
    }
    // Stray bytes are told once the link pauses, not byte by byte.
    if (!InFrame)
        ReportStray();
    return Events;
}

} // namespace KeyRecord
