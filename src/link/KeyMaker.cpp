/*
 * Carries out the link's key requests: Make writes the keys of a KR, Read inquires about the card
 * on the encoder, and Delete checks a room out and tries to erase its key. Each first refuses what
 * it cannot take, and Make and Delete then map the PMS's room to the lock's. The returned record
 * is the whole answer, refusals included. A request that carries a repeat key is remembered, so
 * that the same one sent again neither writes another key nor erases a later guest's.
 */
#include "link/KeyMaker.h"

#include "card/CardErase.h"
#include "card/CardInquiry.h"
#include "card/GuestCardIssue.h"
#include "card/IssueOnce.h"
#include "card/IssueRequests.h"
#include "config/SysOptionUnit.h"
#include "devices/BaseDoorlockUnit.h"
#include "link/KeyAnswer.h"
#include "link/KeyRead.h"
#include "store/DoorlockRecordManagerUnit.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <thread>
#include <variant>
#include <vector>

namespace {

// "hh:mm" as minutes after midnight; Default for anything else.
int Minutes(const std::string& Time, int Default) {
    // "14:30" gives 14 * 60 + 30 = 870; "9:30" has four characters and gives Default.
    int Hour = -1, Minute = -1;
    if (Time.size() != 5 || Time[2] != ':' ||
        std::from_chars(Time.data(), Time.data() + 2, Hour).ec != std::errc() ||
        std::from_chars(Time.data() + 3, Time.data() + 5, Minute).ec != std::errc() || Hour < 0 ||
        Hour > 23 || Minute < 0 || Minute > 59)
        return Default;
    return Hour * 60 + Minute;
}

} // namespace

// Unusable times fall back to 14:00 for arrival (840) and 12:00 for departure (720). The waits and
// the one-shot length are raised to at least 1, so a zero or negative option cannot make them end
// at once.
TKeyMaker::TSettings TKeyMaker::FromOptions(const TSysOption& Options) {
    TSettings Settings;
    Settings.EncoderNo = Options.EncoderNo;
    Settings.CheckInMinutes = Minutes(Options.CheckInTime, 14 * 60);
    Settings.CheckOutMinutes = Minutes(Options.CheckOutTime, 12 * 60);
    Settings.NextKey = std::chrono::seconds(std::max(Options.NextKeySeconds, 1));
    Settings.OneShotMinutes = std::max(Options.OneShotMinutes, 1);
    Settings.Answer = std::chrono::seconds(std::max(Options.KeyLinkAnswerSeconds, 1));
    return Settings;
}

// Store and Options are kept by reference and Doorlock by pointer, so all three must outlive this
// object; Doorlock may be null.
TKeyMaker::TKeyMaker(TDoorlockRecordManager& AStore, const TSysOption& AOptions,
                     TBaseDoorlock* ADoorlock, TLog ALog, TSettings ASettings)
    : Store(AStore), Options(AOptions), Doorlock(ADoorlock), Log(std::move(ALog)),
      Settings(ASettings) {}

// Polls the encoder until a card not in Made lies on it, the NextKey time runs out or Ended
// reports true. It sleeps before each read, and Ended is asked after each sleep, so a stop is
// noticed within about one Poll plus a read.
bool TKeyMaker::NextCardPlaced(const std::vector<std::int64_t>& Made) {
    const auto Until = std::chrono::steady_clock::now() + Settings.NextKey;
    while (std::chrono::steady_clock::now() < Until) {
        std::this_thread::sleep_for(Settings.Poll);
        if (Settings.Ended && Settings.Ended())
            return false;
        // Without a device each read counts as failed, so the wait runs its full time and returns
        // false. A card with an unknown number is passed over too, since it cannot be compared
        // with Made.
        const TCardResult Read = Doorlock ? Doorlock->ReadCardId() : TCardResult::Failed();
        // Only a card this request has not written yet is placed for its next key.
        if (Read.Ok && Read.CardNo != UnknownCardNo &&
            std::find(Made.begin(), Made.end(), Read.CardNo) == Made.end())
            return true;
    }
    return false;
}

// Answered tells a room the store does not have (UR, asking again will not help) from a store that
// could not reply (RY, the PMS may send it again). Refusal is filled only when the result is
// empty, and the caller must then return it.
std::optional<TMappedRoom> TKeyMaker::MapRoom(const KeyRecord::TRecord& Record,
                                              const std::string& PmsRoom,
                                              KeyRecord::TRecord& Refusal) {
    bool Answered = false;
    auto Mapped = Store.MappedRoom(PmsRoom, Answered);
    if (!Mapped) {
        // CT is shown to people and never carries the room; the log names it.
        const std::string Reason = Answered ? "房间号不在房间对照表中"
                                            : std::string(CardFailureWords(TCardFailure::Store));
        Log(std::string(Record.Type == "KD" ? "钥匙注销请求" : "钥匙请求") + "无法执行: 房间 " +
            PmsRoom + ": " + Reason);
        Refusal = KeyAnswer(Record, Answered ? "UR" : "RY", Reason, {});
    }
    return Mapped;
}

// Writes the requested keys one after another, blocking while it waits for the encoder and for the
// clerk to change cards. The first failed key ends the run, and the answer still lists the cards
// already made.
KeyRecord::TRecord TKeyMaker::Make(const KeyRecord::TRecord& Record) {
    // Another desk's encoder is a request this link may not serve: denied.
    if (const auto Refused = ForeignEncoder(Record, Settings.EncoderNo);
        Refused && Record.Unreadable.empty()) {
        Log("钥匙请求无法执行: " + *Refused);
        return KeyAnswer(Record, "DN", *Refused, {});
    }
    // Holds either the request or the text of why it cannot be read. A record with unreadable
    // fields comes here even when it names a foreign encoder.
    const auto Read = ReadKeyRequest(Record, Settings);
    if (const auto* Reason = std::get_if<std::string>(&Read)) {
        Log("钥匙请求无法执行: " + *Reason);
        return KeyAnswer(Record, "UR", *Reason, {});
    }
    const TKeyRequest& Request = std::get<TKeyRequest>(Read);
    KeyRecord::TRecord Refusal;
    const auto Mapped = MapRoom(Record, Request.PmsRoom, Refusal);
    if (!Mapped)
        return Refusal;
    const std::string LockKey = Mapped->LockKey();
    // A copy belongs to a stay: once the PMS has checked the room out, there is none to copy.
    if (Request.Duplicate && Options.SaveDoorlockRecord) {
        // Only a definite yes from the store refuses the copy; when it gives no answer, the copy
        // goes on.
        if (const auto Ended = Store.CheckedOut(LockKey); Ended && *Ended) {
            Log("房间 " + Request.PmsRoom + " 已退房，复制钥匙未写");
            return KeyAnswer(Record, "NG", "该房间已退房，请先发新钥匙", {});
        }
    }
    TIssueOnce Once(Store, Options, Doorlock, Log, TIssueOnce::TRepeat::RunAgain);
    // Numbers of the cards that exist for this request, from an earlier run or this one. They go
    // into each answer below and tell NextCardPlaced which cards are already used.
    std::vector<std::int64_t> Made;
    // A key an earlier run of this request made: the request is a repeat, which writes nothing
    // more (the card on the encoder by now may be anyone's).
    bool Repeated = false;
    // Starts as a success so that the loop is entered.
    TCardResult Outcome = TCardResult::Success();
    for (int Key = 1; Key <= Request.Keys && Outcome.Ok; ++Key) {
        TGuestCardIssue Card;
        Card.RegisterId = Request.Reservation;
        Card.RoomBuildingCode = std::to_string(Mapped->Building);
        Card.RoomFloorCode = std::to_string(Mapped->Floor);
        Card.RoomNo = std::to_string(Mapped->Room);
        Card.GuestName = Request.Guest;
        // A key made ahead starts with its stay, so that it neither opens the room early nor,
        // as a first card, shuts out the guest still staying; one made on or after the arrival
        // day starts now (less DelayMinutes), as an IssueCard does.
        Card.StartsAtCheckIn = std::floor(Request.CheckIn) > std::floor(DateTime::Now());
        // The floors compare whole days. An arrival tomorrow at 14:00 keeps that start; one today
        // at 14:00, asked for at 10:00 with DelayMinutes 5, starts at 09:55.
        Card.CheckInTime = Card.StartsAtCheckIn
                               ? Request.CheckIn
                               : DateTime::AddMinutes(DateTime::Now(), -Options.DelayMinutes);
        Card.CheckOutTime = Request.CheckOut;
        if (Request.OneShot) {
            // It opens now, and for OneShotMinutes: our form of the norm's one-shot key in an
            // offline lock, which keeps no count of uses.
            Card.OneShot = true;
            // Overrides the stay's times set above, so it must follow them. At 10:00 with
            // DelayMinutes 5 and OneShotMinutes 10 the key runs from 09:55 to 10:10.
            Card.StartsAtCheckIn = false;
            Card.CheckInTime = DateTime::AddMinutes(DateTime::Now(), -Options.DelayMinutes);
            Card.CheckOutTime = DateTime::AddMinutes(DateTime::Now(), Settings.OneShotMinutes);
        }
        // The further keys of a new key are copies of the first.
        Card.IsCopy = Request.Duplicate || Key > 1;
        // Without a repeat key a second sending cannot be recognised and writes keys again.
        if (!Request.RepeatKey.empty()) {
            // Each key has its own id: repeat key "A" gives "A", "A#2" and "A#3" for three keys.
            // Changing this form would hide keys stored under the old ids.
            Card.RequestId = Request.RepeatKey + (Key > 1 ? "#" + std::to_string(Key) : "");
            Card.Fingerprint = Request.Fingerprint(LockKey);
            if (const auto Earlier = Once.Earlier(Card.RequestId, Card.Fingerprint, LockKey)) {
                // An earlier failure is taken over as well: it ends the loop and is answered again
                // without a new write.
                Outcome = *Earlier;
                if (Outcome.Failure == TCardFailure::IdReused)
                    return KeyAnswer(Record, "UR", "同一请求号内容不同", Made);
                Repeated = true;
                if (Outcome.Ok)
                    Made.push_back(Outcome.CardNo);
                continue;
            }
            // If the first run made two keys of three, its repeat finds "A" and "A#2" but not
            // "A#3", and answers UR with those two cards.
            if (Repeated) {
                // Once.Done is called on each way out after Earlier has found nothing, the early
                // returns included; a new return below that point needs it too.
                Once.Done();
                Log("房间 " + Request.PmsRoom + " 的请求再次收到，已写 " +
                    std::to_string(Made.size()) + "/" + std::to_string(Request.Keys) +
                    " 把钥匙，其余未写");
                return KeyAnswer(Record, "UR", "其余钥匙未写，请重新申请", Made);
            }
        }
        // The first key is written to whatever card lies there; each later one waits for a change,
        // or it would overwrite the key just made.
        if (Key > 1 && !NextCardPlaced(Made)) {
            Once.Done();
            Log("房间 " + Request.PmsRoom + " 的第 " + std::to_string(Key) +
                " 把钥匙未写: " + "发卡器上的卡没有换");
            return KeyAnswer(Record, "UR", "请换一张卡：上一把钥匙仍在发卡器上", Made);
        }
        // Exceptions become outcomes here, so Once.Done still runs and the PMS still gets an
        // answer with the cards made so far. An exception without a reason of its own counts as
        // Invalid, which is answered UR.
        try {
            Outcome = Once.Write(Card, {true, Settings.Answer});
        } catch (const ECardRefused& Refused) {
            Log(Refused.what());
            Outcome = TCardResult::Failed(Refused.Reason);
        } catch (const std::exception& Unusable) {
            Log(Unusable.what());
            Outcome = TCardResult::Failed(TCardFailure::Invalid);
        }
        Once.Done();
        if (Outcome.Ok)
            Made.push_back(Outcome.CardNo);
    }
    Log("房间 " + Request.PmsRoom + "(" + LockKey + ") 钥匙" + (Outcome.Ok ? "已写 " : "未写完 ") +
        std::to_string(Made.size()) + "/" + std::to_string(Request.Keys));
    // A partial run reports both sides: two keys of three and then a busy encoder give BY, with
    // two numbers in $2 and a K# of 2.
    return KeyAnswer(Record, KeyAnswerStatus(Outcome),
                     Outcome.Ok ? "" : std::string(CardFailureWords(Outcome.Failure)), Made);
}

// Works on the card alone: the request's room is not mapped or compared. A failed inquiry is also
// answered through KeyReadAnswer, from the same Info.
KeyRecord::TRecord TKeyMaker::Read(const KeyRecord::TRecord& Record) {
    if (!Record.Unreadable.empty())
        return KeyReadRefusal(Record, "UR", "请求中有无法读取的字段");
    if (const auto Refused = ForeignEncoder(Record, Settings.EncoderNo)) {
        Log("读卡请求无法执行: " + *Refused);
        return KeyReadRefusal(Record, "DN", *Refused);
    }
    const TCardInfo Info = InquireCard(Doorlock, Store, Options);
    Log(Info.Read ? "钥匙接口读卡: 卡号 " + std::to_string(Info.CardNo) + "，" +
                        TCardInfo::StateCode(Info.State)
                  : "钥匙接口读卡失败: " + Info.FailureText);
    return KeyReadAnswer(Record, Info);
}

// Once the room is mapped, the answer is OK whatever becomes of the card: the check-out stands by
// itself, and CT tells the clerk when a key was left unerased.
KeyRecord::TRecord TKeyMaker::Delete(const KeyRecord::TRecord& Record) {
    if (!Record.Unreadable.empty())
        return KeyAnswer(Record, "UR", "请求中有无法读取的字段", {});
    if (const auto Refused = ForeignEncoder(Record, Settings.EncoderNo)) {
        Log("钥匙注销请求无法执行: " + *Refused);
        return KeyAnswer(Record, "DN", *Refused, {});
    }
    const std::string PmsRoom = Record.Field("RN").value_or("");
    if (PmsRoom.empty())
        return KeyAnswer(Record, "UR", "请求中没有房间号", {});
    KeyRecord::TRecord Refusal;
    const auto Mapped = MapRoom(Record, PmsRoom, Refusal);
    if (!Mapped)
        return Refusal;
    const std::string LockKey = Mapped->LockKey();
    // The same check-out again changes nothing: by then the room may hold the next guest's key.
    const std::string Id = DeleteRepeatKey(Record);
    // A delete without an id is carried out each time it arrives.
    if (!Id.empty()) {
        // Any state but New means the id was seen before, even if that run has not finished.
        const auto Seen = IssueRequests.Claim(Id, "KD", LockKey);
        bool Earlier = Seen.State != TIssueRequests::TState::New;
        if (!Earlier && Options.SaveDoorlockRecord) {
            bool Asked = false;
            // The store is asked when IssueRequests does not know the id. Any outcome found there,
            // whatever it says, counts as done and is entered in IssueRequests as well.
            Earlier = Store.RequestOutcome(Id, Asked).has_value();
            if (Earlier)
                IssueRequests.Finish(Id, TCardResult::Success(), "KD", LockKey);
        }
        if (Earlier) {
            Log("房间 " + PmsRoom + " 的退房请求已执行过，未再执行");
            return KeyAnswer(Record, "OK", "", {});
        }
    }
    // Stored before the encoder is tried, so a failed erase cannot lose the check-out.
    if (Options.SaveDoorlockRecord && Store.KeepsOutcomes()) {
        TIssueRecord Ended;
        Ended.RegisterId = Record.Field("G#").value_or("");
        Ended.CardNo = "0";
        Ended.RoomNo = LockKey;
        Ended.OpratingTime = DateTime::Now();
        Ended.RequestId = Id;
        Ended.Outcome = CheckedOutOutcome;
        Store.AddIssueCardRecord(std::move(Ended));
    }
    const TRoomKeyErase Erased = EraseRoomKey(Doorlock, Store, LockKey, {true, Settings.Answer});
    // Finished as a success even when the erase failed: a repeat is then answered OK and does not
    // touch the card lying there by that time.
    if (!Id.empty())
        IssueRequests.Finish(Id, TCardResult::Success());
    std::string Said;
    switch (Erased.What) {
    case TRoomKeyErase::TWhat::Erased:
        break;
    case TRoomKeyErase::TWhat::NotTheRoomsKey:
        Said = "已退房；发卡器上的卡不是该房间的钥匙，未注销";
        break;
    case TRoomKeyErase::TWhat::Failed:
        // An empty encoder is no complaint at check-out: Said stays empty, so the answer carries
        // no CT and the log alone mentions it.
        if (Erased.Result.Failure != TCardFailure::NoCard)
            Said = "已退房；" + std::string(CardFailureWords(Erased.Result.Failure)) + "，卡未注销";
        break;
    }
    Log("房间 " + PmsRoom + "(" + LockKey + ") 已退房" +
        (Erased.What == TRoomKeyErase::TWhat::Erased ? "，发卡器上的钥匙已注销"
         : Said.empty()                              ? "，发卡器上没有卡"
                                                     : "：" + Said));
    return KeyAnswer(Record, "OK", Said, {});
}
