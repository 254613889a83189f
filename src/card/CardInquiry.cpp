#include "card/CardInquiry.h"

#include "config/SysOptionUnit.h"
#include "devices/BaseDoorlockUnit.h"
#include "platform/Errors.h"
#include "store/DoorlockRecordManagerUnit.h"
#include "store/StoredTime.h"

namespace {

// A stored time, or 0 for none (or one that does not read: the sentence leaves it out).
TDateTime Stored(const std::string& Text) {
    if (Text.empty())
        return 0;
    try {
        return StoredTime::Parse(Text);
    } catch (const std::exception&) {
        return 0;
    }
}

// "12-14 14:00", for a clerk.
std::string Short(const std::string& Text) {
    const TDateTime Time = Stored(Text);
    return Time == 0 ? "?" : DateTime::Format("mm-dd hh:nn", Time);
}

std::string AtDesk(const TIssueRow& Row) {
    return Short(Row.OpratingTime) + (Row.Desk.empty() ? "" : " 于前台 " + Row.Desk);
}

std::string ReadFailureText(TCardFailure Failure, TBaseDoorlock* Driver) {
    switch (Failure) {
    case TCardFailure::NoCard:
        return "没检测到卡片，请把卡放在发卡器上";
    case TCardFailure::Busy:
        return "编码器正忙于另一个请求，请稍后再试";
    case TCardFailure::Timeout:
        return "编码器没有应答，请稍后再试";
    default:
        break;
    }
    const TEncoderStatus Status = Driver ? Driver->Status() : TBaseDoorlock().Status();
    if (Status.State == TEncoderStatus::TState::NotInitialised)
        return "编码器未初始化：" + Status.Error;
    return "编码器出错，详见日志";
}

} // namespace

const char* TCardInfo::StateCode(TState State) {
    switch (State) {
    case TState::Valid:
        return "valid";
    case TState::Replaced:
        return "replaced";
    case TState::Expired:
        return "expired";
    case TState::Blank:
        return "blank";
    case TState::Unknown:
        break;
    }
    return "unknown";
}

std::string TCardInfo::Sentence() const {
    if (!Read)
        return "读卡查询失败：" + FailureText;
    const std::string Card = "卡号 " + std::to_string(CardNo) + "：";
    if (State == TState::Unknown)
        return Card + (RecordsOff
                           ? "本机未开启发卡记录（SaveDoorlockRecord=0），无法查询此卡。"
                           : "没有此卡的发卡记录，可能由其他系统制作，或制卡时未开启发卡记录。");
    if (State == TState::Blank)
        return Card + "已于 " + AtDesk(Record) + " 注销，是空白卡，可重新发卡。";
    // A clerk knows the room by the PMS's number, where the room map has it.
    const std::string Room = Record.PmsRoom.empty()
                                 ? Record.RoomNo
                                 : Record.PmsRoom + "（门锁房号 " + Record.RoomNo + "）";
    std::string Text = Card + "房间 " + Room + " 的" +
                       (Record.CardType == OneShotCardType ? "一次性钥匙"
                        : Record.IsCopy                    ? "复制卡"
                                                           : "首卡") +
                       "，入住 " + Short(Record.CheckInTime) + " 至 " + Short(Record.CheckOutTime) +
                       "，" + AtDesk(Record) + " 发出。";
    switch (State) {
    case TState::Valid:
        if (SharesStart)
            return Text + "此卡有效；该房间 " + AtDesk(*SharesStart) +
                   " 发出的新首卡与此卡开始时间相同，两张卡都能开门。";
        return Text + "此卡有效。";
    case TState::Expired:
        if (CheckedOut)
            return Text + "该房间已于 " + AtDesk(*CheckedOut) + " 退房，此卡已失效。";
        return Text + "离店时间已过，此卡已失效，请重新发卡。";
    case TState::Replaced:
        return Text + "该房间 " + AtDesk(Newer) +
               " 发出了新的首卡，门锁已不再接受此卡，请重新发卡。";
    case TState::Blank:
    case TState::Unknown:
        break;
    }
    return Text;
}

TCardInfo JudgeCard(std::int64_t CardNo, const TCardRecords& Records, TDateTime Now,
                    bool RecordsOn) {
    TCardInfo Info;
    Info.Read = true;
    Info.CardNo = CardNo;
    if (!Records.Newest) {
        Info.RecordsOff = !RecordsOn;
        return Info;
    }
    Info.Record = *Records.Newest;
    if (Info.Record.Outcome == ErasedOutcome) {
        Info.State = TCardInfo::TState::Blank;
        return Info;
    }
    const TDateTime End = Stored(Info.Record.CheckOutTime);
    if (Records.CheckedOut) {
        Info.State = TCardInfo::TState::Expired;
        Info.CheckedOut = Records.CheckedOut;
    } else if (End != 0 && End <= Now) {
        Info.State = TCardInfo::TState::Expired;
    } else if (Records.NewerFirstCard) {
        Info.State = TCardInfo::TState::Replaced;
        Info.Newer = *Records.NewerFirstCard;
    } else {
        Info.State = TCardInfo::TState::Valid;
        Info.SharesStart = Records.SharesStart;
    }
    return Info;
}

TCardInfo InquireCard(TBaseDoorlock* Driver, TDoorlockRecordManager& Store,
                      const TSysOption& Options) {
    TCardInfo Failed;
    TCardResult Read = TCardResult::Failed();
    if (Driver) {
        // One encoder operation: the identifier is read at once when the information is not.
        Read = Driver->Operate("读卡查询",
                               [](TBaseDoorlock& Encoder) {
                                   TCardResult Info;
                                   try {
                                       Info = Encoder.ReadCard();
                                   } catch (const EConvertError& Unreadable) {
                                       return TCardResult::Failed(TCardFailure::Encoder,
                                                                  Unreadable.what());
                                   }
                                   if (Info.Ok)
                                       return Info;
                                   const TCardResult Id = Encoder.ReadCardId();
                                   return Id.Ok ? Id : Info;
                               },
                               {});
    }
    if (!Read.Ok) {
        Failed.Failure = Read.Failure;
        Failed.FailureText = ReadFailureText(Failed.Failure, Driver);
        return Failed;
    }
    const std::int64_t CardNo = Read.CardNo;
    const auto Records = Store.CardRecords(std::to_string(CardNo));
    if (!Records) {
        Failed.CardNo = CardNo;
        Failed.Failure = TCardFailure::Store;
        Failed.FailureText = "发卡记录无法读取，详见日志";
        return Failed;
    }
    return JudgeCard(CardNo, *Records, DateTime::Now(), Options.SaveDoorlockRecord);
}
