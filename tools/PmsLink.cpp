/*
 * Plays the PMS's side of a key link for one command. The arguments are first turned into a
 * request record, so a usage error ends the run before a connection is made. Then the link is
 * started with LS, the program's records are read up to its LA, the request is sent and its answer
 * awaited, and LE ends the link. One deadline covers the whole exchange, and the answer's AS field
 * decides the exit status.
 */
#include "PmsLink.h"

#include "PmsClient.h"
#include "link/KeyRecord.h"
#include "platform/DateTime.h"

#include <algorithm>
#include <cerrno>
#include <deque>
#include <iostream>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

const char* const KeyLinkUsage =
    "  link start                  start a key link (LS), print the program's answer, end it\n"
    "  link key ROOM ARRIVAL DEPARTURE [--duplicate] [--keys N] [--guest NAME]\n"
    "        [--reservation ID] [--workstation WS] [--encoder N] [--departure-time hhmm]\n"
    "        [--sent yymmddhhmmss]\n"
    "                              make keys for the PMS room ROOM (as the room map names it);\n"
    "                              ARRIVAL and DEPARTURE as yymmdd or yyyy-MM-dd. --duplicate: a\n"
    "                              copy of the stay's key; --keys: 1 to 9, each after the last\n"
    "                              one is taken off the encoder; --sent: the request's DA and TI\n"
    "                              (default now): sent again, the same request writes nothing\n"
    "  link delete ROOM [--workstation WS] [--encoder N] [--sent yymmddhhmmss]\n"
    "                              check the room out (and erase its key on the encoder)\n"
    "  link read [--workstation WS] [--encoder N] [--sent yymmddhhmmss]\n"
    "                              what the card on the encoder is, as the lock takes it\n"
    "  pms-side [key ... | delete ... | read ...]\n"
    "                              be the PMS's side that listens on --port (the desk connects\n"
    "                              with [SysOption] KeyLinkConnect): admit the desk, start the\n"
    "                              link, send the request, end the link, and print each\n"
    "                              breach of the record interface's rules; exit status 6 for a\n"
    "                              breach\n"
    "The link commands need --port: the program's [SysOption] KeyLinkPort. Each prints the\n"
    "records the program answered with, one a line, without their STX and ETX; exit status\n"
    "0 when the key answer says AS OK (link start: when the link started), 1 for any other\n"
    "AS, 2, 3 and 4 as below.\n";

namespace {

// One link to the program: records out, records in, all within one deadline.
class TLink {
public:
    // Takes over AFd: the destructor closes it, so the caller must not. Copying is deleted because
    // two copies would close the same descriptor.
    TLink(int AFd, TClock::time_point ADeadline) : Fd(AFd), Deadline(ADeadline) {}
    ~TLink() { ::close(Fd); }
    TLink(const TLink&) = delete;
    TLink& operator=(const TLink&) = delete;

    bool Send(const KeyRecord::TRecord& Record) {
        return SendAll(Fd, KeyRecord::Encode(Record), Deadline);
    }
    // The next record the program sends; nullopt once it closed the link or time is up (Why
    // says which).
    std::optional<KeyRecord::TRecord> Next() {
        // One recv can bring several records; those left in Got are handed out first, before the
        // socket is read again.
        while (Got.empty()) {
            if (!Ready(Fd, POLLIN, Deadline)) {
                Why = "no answer in time";
                return std::nullopt;
            }
            char Buffer[4096];
            const ssize_t N = ::recv(Fd, Buffer, sizeof Buffer, 0);
            // Interrupted, or nothing to read after all on the non-blocking socket: wait again,
            // still under the same deadline.
            if (N < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            // Zero is an orderly close by the other side; other receive errors are reported in the
            // same words.
            if (N <= 0) {
                Why = "the program closed the link";
                return std::nullopt;
            }
            // Only complete records are queued; the reader's other kinds of event are passed over.
            for (auto& Event : Reader.Feed({Buffer, static_cast<size_t>(N)}))
                if (Event.Kind == KeyRecord::TEvent::TKind::Record)
                    Got.push_back(std::move(Event.Record));
        }
        auto Record = std::move(Got.front());
        Got.pop_front();
        return Record;
    }
    // Set only when Next returns nullopt, so read it only then.
    std::string Why;

private:
    int Fd;
    TClock::time_point Deadline;
    // Lives as long as the link rather than one call of Next, as a record may arrive split over
    // several reads.
    KeyRecord::TReader Reader;
    std::deque<KeyRecord::TRecord> Got;
};

// The record as it would go over the wire, less its first and last byte (STX and ETX), with
// control characters made visible.
std::string Shown(const KeyRecord::TRecord& Record) {
    const std::string Frame = KeyRecord::Encode(Record);
    return Printable(Frame.substr(1, Frame.size() - 2));
}

// "yymmdd" or "yyyy-MM-dd" (this century) as yymmdd; empty for anything else.
std::string LinkDate(const std::string& Text) {
    // An empty part is no number, hence the first test: find_first_not_of alone would let it pass.
    const auto Digits = [](const std::string& Part) {
        return !Part.empty() && Part.find_first_not_of("0123456789") == std::string::npos;
    };
    if (Text.size() == 6 && Digits(Text))
        return Text;
    // "2027-01-05" becomes "270105". The century is checked because the short form cannot carry
    // it: "1927-01-05" would otherwise come out the same.
    if (Text.size() == 10 && Text.compare(0, 2, "20") == 0 && Text[4] == '-' && Text[7] == '-' &&
        Digits(Text.substr(2, 2)) && Digits(Text.substr(5, 2)) && Digits(Text.substr(8, 2)))
        return Text.substr(2, 2) + Text.substr(5, 2) + Text.substr(8, 2);
    return {};
}

// A value a record can carry: no field separator, no control character.
bool Carriable(const std::string& Value) {
    // A '|' inside a value would start a new field. The cast keeps UTF-8 bytes from 0x80 up from
    // counting as negative, and so as control characters, where char is signed.
    for (const char C : Value)
        if (C == '|' || static_cast<unsigned char>(C) < 0x20 || C == 0x7F)
            return false;
    return true;
}

// Says why on standard error and returns the usage error's exit status, for the caller to pass on.
int Usage(const std::string& Why) {
    std::cerr << "velahostra-pms: " << Why << "\nusage: velahostra-pms --port P link ...\n"
              << KeyLinkUsage;
    return 4;
}

} // namespace

// Sorts the words into positional ones and options, checks them against what the action allows,
// and only then fills the record. Status is written only on failure, so the caller must set it to
// 0 beforehand.
KeyRecord::TRecord KeyLinkRequest(const std::vector<std::string>& Args, int& Status) {
    const std::string Action = Args.empty() ? "" : Args[0];
    std::vector<std::string> Positional;
    std::vector<std::pair<std::string, std::string>> Options;
    bool Duplicate = false;
    for (size_t I = 1; I < Args.size(); ++I) {
        if (Args[I] == "--duplicate")
            Duplicate = true;
        else if (Args[I].rfind("--", 0) == 0 && I + 1 < Args.size()) {
            // An option takes the next word as its value whatever it looks like, so a value may
            // itself begin with "--".
            Options.emplace_back(Args[I], Args[I + 1]);
            ++I;
        } else
            Positional.push_back(Args[I]);
    }
    // The first one wins when an option is given twice.
    const auto Option = [&Options](const char* Name) -> std::optional<std::string> {
        for (const auto& [Given, Value] : Options)
            if (Given == Name)
                return Value;
        return std::nullopt;
    };
    KeyRecord::TRecord Record;
    // Returns a record with an empty type and sets Status to 4, so each check below can end the
    // function in one statement.
    const auto Fail = [&](const std::string& Why) {
        Status = Usage(Why);
        return KeyRecord::TRecord{};
    };
    const bool Key = Action == "key", Read = Action == "read";
    if (!Key && !Read && Action != "delete")
        return Fail("wants start, key, delete or read");
    // Must come before the uses of Positional below: it guarantees three words for key, one for
    // delete and none for read.
    if (Positional.size() != (Key ? 3u : Read ? 0u : 1u))
        return Fail(Key    ? "key wants ROOM ARRIVAL DEPARTURE"
                    : Read ? "read wants no room: it reads the card on the encoder"
                           : "delete wants ROOM");
    // Delete and read share the short list; options that describe a stay or a number of keys
    // belong to key alone.
    const std::vector<std::string> Known =
        Key ? std::vector<std::string>{"--keys",        "--guest",   "--reservation",
                                       "--workstation", "--encoder", "--departure-time",
                                       "--sent"}
            : std::vector<std::string>{"--workstation", "--encoder", "--sent"};
    for (const auto& [Given, Value] : Options) {
        if (std::find(Known.begin(), Known.end(), Given) == Known.end())
            return Fail("link " + Action + " has no option " + Given);
        if (!Carriable(Value))
            return Fail(Given + ": a value may hold no '|' and no control character");
    }
    if (Duplicate && !Key)
        return Fail("--duplicate is for link key");
    // Read has no positional words, so it must be ruled out before Positional[0] is touched.
    if (!Read && (!Carriable(Positional[0]) || Positional[0].empty()))
        return Fail("ROOM: the PMS's room number, without '|'");
    // In the format nn is the minutes, as mm is already the month. A caller repeating a request
    // passes --sent to keep its DA and TI the same.
    const std::string Sent =
        Option("--sent").value_or(DateTime::Format("yymmddhhnnss", DateTime::Now()));
    if (Sent.size() != 12 || Sent.find_first_not_of("0123456789") != std::string::npos)
        return Fail("--sent wants yymmddhhmmss");
    Record.Type = Key ? "KR" : Read ? "KZ" : "KD";
    // The fields in the order the program's LR records list them; an option not given, no field.
    const auto Given = [&](const char* Id, const char* Name) {
        if (const auto Value = Option(Name))
            Record.With(Id, *Value);
    };
    // Left empty for delete and read, which have no second or third word to look at.
    const std::string Arrival = Key ? LinkDate(Positional[1]) : "",
                      Departure = Key ? LinkDate(Positional[2]) : "";
    if (Key && (Arrival.empty() || Departure.empty()))
        return Fail("ARRIVAL and DEPARTURE: yymmdd or yyyy-MM-dd");
    if (!Read)
        Record.With("RN", Positional[0]);
    if (Key) {
        Record.With("KT", Duplicate ? "D" : "N");
        Given("K#", "--keys");
    }
    Given("KC", "--encoder");
    Given("WS", "--workstation");
    if (Key) {
        Record.With("GA", Arrival).With("GD", Departure);
        Given("DT", "--departure-time");
        Given("GN", "--guest");
        Given("G#", "--reservation");
    }
    // "270105083000" is split into DA "270105" and TI "083000".
    return Record.With("DA", Sent.substr(0, 6)).With("TI", Sent.substr(6));
}

// Each early return after the connection is made leaves closing the socket to Link's destructor.
int RunKeyLink(const std::string& Host, const std::string& Port, int Seconds,
               const std::vector<std::string>& Args) {
    // Start must stand alone; "start" with further words goes to KeyLinkRequest, which refuses it
    // as an unknown action.
    const bool Start = Args.size() == 1 && Args[0] == "start";
    int Status = 0;
    const KeyRecord::TRecord Asked = Start ? KeyRecord::TRecord{} : KeyLinkRequest(Args, Status);
    if (Status != 0)
        return Status;
    const auto Deadline = TClock::now() + std::chrono::seconds(Seconds);
    const int Fd = Connect(Host, Port, Deadline, "[SysOption] KeyLinkPort");
    if (Fd < 0)
        return 3;
    TLink Link(Fd, Deadline);
    // Taken once for all the link's own records (LS, LA, LE). The request keeps the time from
    // --sent, which may be older.
    const std::string Now = DateTime::Format("yymmddhhnnss", DateTime::Now());
    const auto Stamped = [&Now](const char* Type) {
        return KeyRecord::TRecord{Type, {}, {}}
            .With("DA", Now.substr(0, 6))
            .With("TI", Now.substr(6));
    };
    // Link.Why holds the reason from the Next call that just failed, so this is called only
    // straight after one.
    const auto NoAnswer = [&Link] {
        std::cerr << "velahostra-pms: " << Link.Why
                  << "; see the interface's log file, or give more with --timeout.\n";
        return 2;
    };
    // The link starts with LS; the program's description ends with LA.
    Link.Send(Stamped("LS"));
    // Reads the program's description up to and including its LA, as the request may only follow
    // once the link has started. With start, these records are the answer and are printed;
    // otherwise they are dropped.
    for (;;) {
        const auto Record = Link.Next();
        if (!Record)
            return NoAnswer();
        if (Start)
            std::cout << Shown(*Record) << "\n";
        if (Record->Type == "LA")
            break;
    }
    // The PMS's LA makes the link alive (it is not answered).
    Link.Send(Stamped("LA"));
    if (!Start) {
        // A missing K# counts as one key, so the hint appears only when there are cards to change.
        if (Asked.Field("K#").value_or("1") != "1")
            std::cerr << "velahostra-pms: after each key, take the card off the encoder and "
                         "place the next one.\n";
        // The result is not looked at: without an answer, Next below fails and gives the reason.
        Link.Send(Asked);
        std::optional<KeyRecord::TRecord> Answer;
        // A read is answered by a KZ record, key and delete by KA. Records of other types that
        // arrive in between are skipped without being printed.
        while (!Answer || Answer->Type != (Asked.Type == "KZ" ? "KZ" : "KA"))
            if (Answer = Link.Next(); !Answer)
                return NoAnswer();
        std::cout << Shown(*Answer) << "\n";
        // An answer without an AS field is not equal to "OK" either and gives 1.
        Status = Answer->Field("AS") == "OK" ? 0 : 1;
    }
    // The link ends as it started: the program answers LE and closes.
    if (Link.Send(Stamped("LE")))
        while (const auto Record = Link.Next())
            if (Record->Type == "LE")
                break;
    // Settled before LE was sent: a program that closes without answering LE, or answers too late,
    // does not change the result. For start it is still 0.
    return Status;
}
