/*
 * Settles when a guest card starts, refuses impossible stays by throwing, then hands the driver a
 * write step and a follow-up that stores the room time and the issue record. Both steps hold
 * copies of the request, since they may outlive the call; the driver and the store must outlive
 * them.
 */
#include "devices/GuestCardIssue.h"

#include "config/SysOptionUnit.h"
#include "devices/BaseDoorlockUnit.h"
#include "store/DoorlockRecordManagerUnit.h"

#include <memory>

namespace {

// Both years are checked before the order. An end equal to the start is refused too: 14:00 to
// 14:00 on one day throws, 14:00 to 14:01 passes.
void CheckStay(TDateTime Start, TDateTime End) {
    const auto Text = [](TDateTime Time) { return DateTime::Format("yyyy-mm-dd hh:nn:ss", Time); };
    const auto Year = [](TDateTime Time) { return DateTime::Decode(Time).Year; };
    for (const TDateTime Time : {Start, End})
        if (Year(Time) < FirstCardYear || Year(Time) > LastCardYear)
            throw ECardRefused("门卡时间 " + Text(Time) + " 不在 " + std::to_string(FirstCardYear) +
                               "-" + std::to_string(LastCardYear) + " 年之间，未写卡");
    if (End <= Start)
        throw ECardRefused("门卡结束时间 " + Text(End) + " 不晚于开始时间 " + Text(Start) +
                           "，未写卡");
}

} // namespace

bool IssueGuestCard(const TGuestCardIssue& Card, TBaseDoorlock* Driver,
                    TDoorlockRecordManager& Store, const TSysOption& Options,
                    std::int64_t& CardNo) {
    const std::string RoomKey = Card.RoomKey();

    // All cards of one stay open the room from the same moment: the first card's.
    TDateTime CardStartTime = Card.CheckInTime;
    bool NewRoomForCopy = false;
    if (Options.UseNativeDoorlockDb) {
        using TLookup = TDoorlockRecordManager::TLookup;
        // A first card skips the lookup and counts as having no stored time, so it starts afresh
        // below.
        const auto Stored = Card.IsCopy ? Store.LookUpRoom(RoomKey)
                                        : TDoorlockRecordManager::TRoomLookup{TLookup::NoTime};
        const bool Failed =
            Stored.Result == TLookup::Failed || Stored.Result == TLookup::Unreadable;
        if (Card.IsCopy && Failed && Store.Shared())
            throw ECardRefused("共享房间记录无法读取，房间" + RoomKey + "的复制卡未写卡");
        if (Stored.Result == TLookup::Found) {
            CardStartTime = Stored.Time;
        } else {
            // With a delay of 10 minutes, a card issued at 14:00 starts at 13:50.
            CardStartTime = DateTime::AddMinutes(DateTime::Now(), -Options.DelayMinutes);
            // An unreadable time means the room already has a row, so none is added.
            NewRoomForCopy = Card.IsCopy && Stored.Result != TLookup::Unreadable;
        }
    }
    CheckStay(CardStartTime, Card.CheckOutTime);
    // After the check, so a refused stay leaves no row behind.
    if (NewRoomForCopy)
        Store.InsertRoom(RoomKey, CardStartTime);

    // What follows the write runs when its result is known: at once, or, when the encoder
    // answered too late for this request, once the late call returns (a card written late still
    // gets its room time and its record).
    auto Number = std::make_shared<std::int64_t>(CardNo);
    const auto Write = [=] {
        return Driver->IssueCard(Card.RegisterId, Card.RoomBuildingCode, Card.RoomFloorCode,
                                 Card.RoomNo, Card.GuestName, CardStartTime, CardStartTime,
                                 Card.CheckOutTime, Card.CheckOutTime, Card.IsCopy, *Number);
    };
    const bool UseRoomStore = Options.UseNativeDoorlockDb;
    const bool SaveRecord = Options.SaveDoorlockRecord;
    // A pointer, because capturing the reference by value would copy the store itself.
    TDoorlockRecordManager* const Records = &Store;
    const auto Keep = [=](bool Issued) {
        if (Issued && UseRoomStore && !Card.IsCopy)
            Records->UpdateRoomCheckInTime(RoomKey, CardStartTime);
        // Failed writes are recorded too, and so is a request without a driver.
        if (SaveRecord)
            Records->AddIssueCardRecord(Card.RegisterId, std::to_string(*Number), RoomKey, 1,
                                        CardStartTime, Card.CheckInTime, Card.CheckOutTime,
                                        Card.IsCopy, Card.GuestName, DateTime::Now());
    };
    bool Issued = false;
    if (Driver)
        Issued = Driver->Operate("发卡", Write, Keep);
    else
        Keep(false);
    // Set only here, so a late write cannot reach the caller's variable.
    if (Issued)
        CardNo = *Number;
    return Issued;
}
