#pragma once

#include "link/KeyRecord.h"
#include "link/KeyRequest.h"
#include "store/RoomMap.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class TBaseDoorlock;
class TDoorlockRecordManager;
class TSysOption;

// What the key link's requests do: a key request (KR) becomes the same card work as an IssueCard
// (room map, store or ledger, records, the request id's safe repeat), a key delete (KD) an
// erase; each is answered with a key answer (KA).
class TKeyMaker {
public:
    struct TSettings : TKeyLinkSettings {
        // How long a further key waits for the last one to be taken off the encoder.
        std::chrono::milliseconds NextKey{30000};
        std::chrono::milliseconds Poll{500};
        // How long each key waits for the encoder before it is answered RY (the write, when it
        // comes, is kept and a repeat gets its card); another request's use of the encoder is
        // answered BY at once.
        std::chrono::milliseconds Answer{25000};
        // True once the link has ended: a further key stops waiting for its card.
        std::function<bool()> Ended;
    };
    // The settings a desk's options give (Ended left to the caller).
    static TSettings FromOptions(const TSysOption& Options);
    using TLog = std::function<void(const std::string&)>;
    TKeyMaker(TDoorlockRecordManager& Store, const TSysOption& Options, TBaseDoorlock* Doorlock,
              TLog Log, TSettings Settings);

    KeyRecord::TRecord Make(const KeyRecord::TRecord& Request);
    KeyRecord::TRecord Delete(const KeyRecord::TRecord& Request);
    // KZ: the card on the encoder read and judged as CardInfo does; nothing is written.
    KeyRecord::TRecord Read(const KeyRecord::TRecord& Request);

private:
    // The lock's room for the PMS's, or nullopt with the answer that refuses Record (a room the
    // map does not hold; a map that cannot be read now).
    std::optional<TMappedRoom> MapRoom(const KeyRecord::TRecord& Record, const std::string& PmsRoom,
                                       KeyRecord::TRecord& Refusal);
    // Waits until a card this request has not written (none of Made) lies on the encoder, asking
    // the encoder for its id every Poll and holding it only for each question; false after
    // NextKey.
    bool NextCardPlaced(const std::vector<std::int64_t>& Made);

    TDoorlockRecordManager& Store;
    const TSysOption& Options;
    TBaseDoorlock* Doorlock;
    TLog Log;
    TSettings Settings;
};
