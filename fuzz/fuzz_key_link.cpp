// The key link as a whole, without an encoder: any stream of bytes in, cut anywhere, and every
// key request read and answered as the link does. Nothing a peer sends may throw, and every
// record sent back is one well-formed frame that reads back as itself.
#include "link/KeyAnswer.h"
#include "link/KeyLinkSession.h"
#include "link/KeyRequest.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace {

void CheckSent(const std::string& Frame) {
    KeyRecord::TReader Reader;
    const auto Events = Reader.Feed(Frame);
    if (Events.size() != 1 || Events[0].Kind != KeyRecord::TEvent::TKind::Record ||
        !Events[0].Record.Unreadable.empty() || Events[0].Raw != Frame)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
    if (Size == 0)
        return 0;
    const std::string_view Bytes(reinterpret_cast<const char*>(Data) + 1, Size - 1);
    const TKeyLinkSettings Desk{1 + Data[0] % 3, 14 * 60, 12 * 60};
    TKeyLinkSession* Link = nullptr;
    const auto Request = [&](const KeyRecord::TRecord& Record) {
        const auto Read = ReadKeyRequest(Record, Desk);
        if (const auto* Reason = std::get_if<std::string>(&Read)) {
            Link->Send(KeyAnswer(Record, "UR", *Reason, {}));
            return;
        }
        const auto& Key = std::get<TKeyRequest>(Read);
        (void)Key.Fingerprint("011205");
        Link->Send(KeyAnswer(Record, "OK", "", std::vector<std::int64_t>(Key.Keys, 169552957)));
    };
    const auto Delete = [&](const KeyRecord::TRecord& Record) {
        const auto Refused = ForeignEncoder(Record, Desk.EncoderNo);
        Link->Send(KeyAnswer(Record, Refused ? "UR" : "OK", Refused.value_or(""), {}));
    };
    TKeyLinkSession Session({CheckSent, [](const std::string&) {}, Request, Delete,
                             [] { return std::string("261231235959"); }});
    Link = &Session;
    const std::size_t Step = 1 + Data[0] % 11;
    for (std::size_t At = 0; At < Bytes.size(); At += Step)
        if (!Session.Received(Bytes.substr(At, Step)))
            break;
    return 0;
}
