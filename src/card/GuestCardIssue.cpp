#include "card/GuestCardIssue.h"

#include "config/SysOptionUnit.h"
#include "devices/BaseDoorlockUnit.h"
#include "platform/IniFile.h"
#include "store/DoorlockRecordManagerUnit.h"
#include "store/LockRoomKey.h"
#include "store/RecordStore.h"

#include <memory>

void CheckStay(TDateTime Start, TDateTime End) {
    const auto Text = [](TDateTime Time) { return DateTime::Format("yyyy-mm-dd hh:nn:ss", Time); };
    const auto Year = [](TDateTime Time) { return DateTime::Decode(Time).Year; };
    for (const TDateTime Time : {Start, End})
        if (Year(Time) < FirstCardYear || Year(Time) > LastCardYear)
            throw ECardRefused("门卡时间 " + Text(Time) + " 不在 " + std::to_string(FirstCardYear) +
                                   "-" + std::to_string(LastCardYear) + " 年之间，未写卡",
                               TCardFailure::Stay);
    CheckStayOrder(Start, End);
}

void CheckStayOrder(TDateTime Start, TDateTime End) {
    const auto Text = [](TDateTime Time) { return DateTime::Format("yyyy-mm-dd hh:nn:ss", Time); };
    if (End <= Start)
        throw ECardRefused("门卡结束时间 " + Text(End) + " 不晚于开始时间 " + Text(Start) +
                               "，未写卡",
                           TCardFailure::Stay);
}

std::string TGuestCardIssue::RoomKey() const {
    int Numbers[3] = {};
    const std::string* Texts[3] = {&RoomBuildingCode, &RoomFloorCode, &RoomNo};
    for (int I = 0; I < 3; ++I) {
        // The same reading the lock's driver gives the text, so one key is one lock.
        if (!TryStrToInt(*Texts[I], Numbers[I]) || Numbers[I] < 0 || Numbers[I] > 255)
            throw ERoomNumber("'" + *Texts[I] +
                              "' is not a building, floor or room number from 0 to 255");
    }
    return LockRoomKey(Numbers[0], Numbers[1], Numbers[2]);
}

namespace {

using TLookup = TDoorlockRecordManager::TLookup;

// The room's stored time under its key, or, for a room stored before keys were numbers, under the
// texts it was sent as.
TDoorlockRecordManager::TRoomLookup LookUp(TDoorlockRecordManager& Store,
                                           const TGuestCardIssue& Card, const std::string& Key) {
    const auto Stored = Store.LookUpRoom(Key);
    if (Stored.Result != TLookup::NoTime || Card.SentRoomKey() == Key)
        return Stored;
    return Store.LookUpRoom(Card.SentRoomKey());
}

} // namespace

TCardResult IssueGuestCard(const TGuestCardIssue& Card, TBaseDoorlock* Driver,
                           TDoorlockRecordManager& Store, const TSysOption& Options,
                           std::function<void(const TCardResult&)> Finished,
                           const TBaseDoorlock::TLimits& Limits) {
    const std::string RoomKey = Card.RoomKey();

    // All cards of one stay open the room from the same moment: the first card's.
    TDateTime CardStartTime = Card.CheckInTime;
    bool NewRoomForCopy = false;
    bool StoreRoomTime = true;
    if (Card.StartsAtCheckIn) {
        StoreRoomTime = !Store.Shared();
    } else if (Options.UseNativeDoorlockDb) {
        const auto Stored = Card.IsCopy ? LookUp(Store, Card, RoomKey)
                                        : TDoorlockRecordManager::TRoomLookup{TLookup::NoTime};
        const bool Failed =
            Stored.Result == TLookup::Failed || Stored.Result == TLookup::Unreadable;
        if (Card.IsCopy && Failed && Store.Shared())
            throw ECardRefused("共享房间记录无法读取，房间" + RoomKey + "的复制卡未写卡",
                               TCardFailure::Store);
        if (Stored.Result == TLookup::Found) {
            CardStartTime = Stored.Time;
        } else {
            CardStartTime = DateTime::AddMinutes(DateTime::Now(), -Options.DelayMinutes);
            NewRoomForCopy = Card.IsCopy && Stored.Result != TLookup::Unreadable;
        }
    }
    CheckStay(CardStartTime, Card.CheckOutTime);
    if (NewRoomForCopy)
        Store.InsertRoom(RoomKey, CardStartTime);

    // What follows the write runs when its result is known: at once, or, when the encoder
    // answered too late for this request, once the late call returns (a card written late still
    // gets its room time and its record).
    const auto Write = [=](TBaseDoorlock& Encoder) {
        return Encoder.IssueCard(Card.RegisterId, Card.RoomBuildingCode, Card.RoomFloorCode,
                                 Card.RoomNo, Card.GuestName, CardStartTime, CardStartTime,
                                 Card.CheckOutTime, Card.CheckOutTime, Card.IsCopy);
    };
    const bool UseRoomStore = Options.UseNativeDoorlockDb && StoreRoomTime;
    const bool SaveRecord = Options.SaveDoorlockRecord;
    TDoorlockRecordManager* const Records = &Store;
    // A PMS request's record is kept as running before the card is written, so that a run that
    // ends mid-write leaves the id interrupted rather than free; the outcome replaces it.
    const std::string Key = SaveRecord && !Card.RequestId.empty() ? NewRecordKey() : "";
    const auto MakeRecord = [=](const std::string& CardNo, const std::string& Outcome) {
        TIssueRecord Record;
        Record.RegisterId = Card.RegisterId;
        Record.CardNo = CardNo;
        Record.RoomNo = RoomKey;
        Record.LastCheckInTime = CardStartTime;
        Record.CheckInTime = Card.CheckInTime;
        Record.CheckOutTime = Card.CheckOutTime;
        Record.IsCopy = Card.IsCopy;
        Record.GuestName = Card.GuestName;
        Record.OpratingTime = DateTime::Now();
        Record.RequestId = Card.RequestId;
        Record.Outcome = Outcome;
        Record.Fingerprint = Card.Fingerprint;
        Record.RecordKey = Key;
        if (Card.OneShot)
            Record.CardType = OneShotCardType;
        return Record;
    };
    const auto Keep = [=](const TCardResult& Result) {
        const bool FirstCard = Result.Ok && UseRoomStore && !Card.IsCopy;
        if (!SaveRecord) {
            if (FirstCard)
                Records->UpdateRoomCheckInTime(RoomKey, CardStartTime);
            return;
        }
        TIssueRecord Record = MakeRecord(
            !Result.Ok                       ? "0"
            : Result.CardNo == UnknownCardNo ? UnknownCardNoText
                                             : std::to_string(Result.CardNo),
            std::string(CardFailureCode(Result.Ok ? TCardFailure::None : Result.Failure)));
        if (FirstCard)
            Records->AddFirstCard(RoomKey, CardStartTime, std::move(Record));
        else
            Records->AddIssueCardRecord(std::move(Record));
    };
    const auto KeepThenTell = [=](const TCardResult& Result) {
        try {
            Keep(Result);
        } catch (...) {
            // The store logs its own failures; whatever else went wrong, the id still settles.
            if (Finished)
                Finished(Result);
            throw;
        }
        if (Finished)
            Finished(Result);
    };
    if (!Key.empty())
        Store.AddIssueCardRecord(MakeRecord("0", RunningOutcome));
    if (!Driver) {
        const TCardResult Failed = TCardResult::Failed();
        KeepThenTell(Failed);
        return Failed;
    }
    return Driver->OperateWithin("发卡", Write, KeepThenTell, Limits);
}
