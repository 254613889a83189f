#include "card/CardErase.h"

#include "config/SysOptionUnit.h"
#include "devices/BaseDoorlockUnit.h"
#include "store/DoorlockRecordManagerUnit.h"

#include <atomic>
#include <memory>
#include <string>

namespace {

// The erase record: the room and guest of the card's newest record, when there is one, so that
// the records window shows whose card was blanked.
void KeepErase(TDoorlockRecordManager& Store, std::int64_t CardNo) {
    TIssueRecord Record;
    Record.CardNo = std::to_string(CardNo);
    if (const auto Known = Store.CardRecords(Record.CardNo); Known && Known->Newest) {
        Record.RoomNo = Known->Newest->RoomNo;
        Record.GuestName = Known->Newest->GuestName;
    }
    Record.OpratingTime = DateTime::Now();
    Record.Outcome = ErasedOutcome;
    Store.AddIssueCardRecord(std::move(Record));
}

} // namespace

TCardResult EraseGuestCard(TBaseDoorlock* Driver, TDoorlockRecordManager& Store,
                           const TSysOption& Options) {
    if (!Driver)
        return TCardResult::Failed();
    // A file without outcomes cannot say a card was erased: its row would read as a card issued.
    if (!Options.SaveDoorlockRecord || !Store.KeepsOutcomes())
        return Driver->EraseCard();
    TDoorlockRecordManager* const Records = &Store;
    return Driver->Operate(
        "销卡",
        [](TBaseDoorlock& Encoder) {
            const TCardResult Id = Encoder.ReadCardId();
            TCardResult Erased = Encoder.EraseCard();
            Erased.CardNo = Erased.Ok && Id.Ok ? Id.CardNo : UnknownCardNo;
            return Erased;
        },
        [Records](const TCardResult& Erased) {
            if (Erased.Ok && Erased.CardNo != UnknownCardNo)
                KeepErase(*Records, Erased.CardNo);
        });
}

TRoomKeyErase EraseRoomKey(TBaseDoorlock* Driver, TDoorlockRecordManager& Store,
                           const std::string& RoomKey, const TBaseDoorlock::TLimits& Limits) {
    TRoomKeyErase Outcome;
    if (!Driver) {
        Outcome.Result = TCardResult::Failed();
        return Outcome;
    }
    TDoorlockRecordManager* const Records = &Store;
    // Set by the call, which may end after this request has stopped waiting for it.
    const auto Foreign = std::make_shared<std::atomic<bool>>(false);
    // A file without outcomes cannot tell a card made from one erased: no card is the room's.
    const bool Recorded = Store.KeepsOutcomes();
    Outcome.Result = Driver->OperateWithin(
        "退房销卡",
        [Records, RoomKey, Foreign, Recorded](TBaseDoorlock& Encoder) {
            const TCardResult Id = Encoder.ReadCardId();
            // The library tells no card from a card that does not read: either way there is
            // no key of the room to erase.
            if (!Id.Ok && Id.Failure == TCardFailure::Encoder)
                return TCardResult::Failed(TCardFailure::NoCard, Id.Words);
            if (!Id.Ok)
                return Id;
            const auto Known =
                Recorded ? Records->CardRecords(std::to_string(Id.CardNo)) : std::nullopt;
            if (!Known || !Known->Newest || !Known->Newest->Outcome.empty() ||
                Known->Newest->RoomNo != RoomKey) {
                Foreign->store(true);
                return TCardResult::Success(Id.CardNo);
            }
            TCardResult Erased = Encoder.EraseCard();
            Erased.CardNo = Erased.Ok ? Id.CardNo : 0;
            return Erased;
        },
        [Records, Foreign](const TCardResult& Erased) {
            if (Erased.Ok && !Foreign->load())
                KeepErase(*Records, Erased.CardNo);
        },
        Limits);
    Outcome.What = !Outcome.Result.Ok ? TRoomKeyErase::TWhat::Failed
                   : Foreign->load()  ? TRoomKeyErase::TWhat::NotTheRoomsKey
                                      : TRoomKeyErase::TWhat::Erased;
    return Outcome;
}
