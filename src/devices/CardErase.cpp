/*
 * Erases the guest card and, when records are kept, adds a record of it. The number read and the
 * erase travel in one result to the finish step, which alone touches the store.
 */
#include "devices/CardErase.h"

#include "config/SysOptionUnit.h"
#include "devices/BaseDoorlockUnit.h"
#include "store/DoorlockRecordManagerUnit.h"

#include <string>

namespace {

// The erase record: the room and guest of the card's newest record, when there is one, so that
// the records window shows whose card was blanked.
void KeepErase(TDoorlockRecordManager& Store, std::int64_t CardNo) {
    TIssueRecord Record;
    Record.CardNo = std::to_string(CardNo);
    // Looked up before the erase record is added, so Newest is still the card's earlier entry.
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
    if (!Options.SaveDoorlockRecord)
        return Driver->EraseCard();
    // The finish step can run after this function has returned, so the store must outlive the
    // encoder's work.
    TDoorlockRecordManager* const Records = &Store;
    return Driver->Operate(
        "销卡",
        [](TBaseDoorlock& Encoder) {
            const TCardResult Id = Encoder.ReadCardId();
            TCardResult Erased = Encoder.EraseCard();
            // Both steps must succeed for the number to count; otherwise UnknownCardNo makes the
            // finish step skip the record.
            Erased.CardNo = Erased.Ok && Id.Ok ? Id.CardNo : UnknownCardNo;
            return Erased;
        },
        [Records](const TCardResult& Erased) {
            if (Erased.Ok && Erased.CardNo != UnknownCardNo)
                KeepErase(*Records, Erased.CardNo);
        });
}
