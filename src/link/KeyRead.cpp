/*
 * Turns the outcome of a card read into the KZ record that goes back to the PMS. KeyReadAnswer
 * takes both outcomes: a failed read is passed on to KeyReadRefusal, while a card that was read
 * gets a status, a text and, where its state allows, the fields of its stay. Both functions fill
 * the answer in the same order, AS, CT and RN first, and finish with Echo.
 */
#include "link/KeyRead.h"

#include "link/KeyAnswer.h"
#include "link/KeyClearText.h"

namespace {

// The request's own fields, after what the answer says.
void Echo(const KeyRecord::TRecord& Request, KeyRecord::TRecord& Answer) {
    // A field the request lacked stays out of the answer, while one it sent empty is echoed empty.
    for (const char* Id : {"KC", "WS", "DA", "TI"})
        if (const auto Value = Request.Field(Id))
            Answer.With(Id, *Value);
}

// A stored time "YYYY-MM-DD HH:MM:SS.sss" as the norm's date (yymmdd) and time (hh:mm).
std::string Date(const std::string& Stored) {
    // "2026-12-14 12:00:00.000" gives "26", "12" and "14" from offsets 2, 5 and 8, so "261214".
    // The length check keeps substr from throwing on a short or empty time.
    return Stored.size() >= 10 ? Stored.substr(2, 2) + Stored.substr(5, 2) + Stored.substr(8, 2)
                               : std::string();
}
std::string Time(const std::string& Stored) {
    return Stored.size() >= 16 ? Stored.substr(11, 5) : std::string();
}

} // namespace

KeyRecord::TRecord KeyReadRefusal(const KeyRecord::TRecord& Request, std::string_view Status,
                                  const std::string& Reason) {
    KeyRecord::TRecord Answer{"KZ", {}, {}};
    Answer.With("AS", std::string(Status)).With("CT", KeyClearText::Clipped(Reason));
    Answer.With("RN", "");
    Echo(Request, Answer);
    return Answer;
}

KeyRecord::TRecord KeyReadAnswer(const KeyRecord::TRecord& Request, const TCardInfo& Info) {
    // A failed read leaves before State or Record is used; its own text is preferred to the
    // general words for that failure.
    if (!Info.Read)
        return KeyReadRefusal(Request, KeyAnswerStatus(TCardResult::Failed(Info.Failure)),
                              Info.FailureText.empty() ? std::string(CardFailureWords(Info.Failure))
                                                       : Info.FailureText);
    using TState = TCardInfo::TState;
    std::string Status, Said;
    switch (Info.State) {
    case TState::Valid:
        Status = "OK";
        Said = "有效，门锁接受此卡";
        break;
    case TState::Replaced:
        Status = "DE";
        Said = "已被该房间更新的首卡取代，门锁不再接受";
        break;
    case TState::Expired:
        Status = "DE";
        Said = Info.CheckedOut ? "已退房，门锁不再接受" : "入住已结束，门锁不再接受";
        break;
    case TState::Blank:
        Status = "NG";
        Said = "空白卡（已注销）";
        break;
    case TState::Unknown:
        Status = "NG";
        Said = Info.RecordsOff ? "没有发卡记录库" : "不是本系统发出的卡";
        break;
    }
    KeyRecord::TRecord Answer{"KZ", {}, {}};
    Answer.With("AS", Status).With("CT", KeyClearText::Clipped(Said));
    // A blank card or one of no record has no stay to show.
    const bool Stay = Info.State != TState::Blank && Info.State != TState::Unknown;
    const TIssueRow& Row = Info.Record;
    Answer.With("RN", Stay ? Row.PmsRoom : "");
    if (Stay) {
        // A forgotten guest's name goes out as an empty GN, so the field is still present.
        Answer.With("G#", Row.RegisterId)
            .With("GN", Row.GuestForgotten ? "" : Row.GuestName)
            .With("GD", Date(Row.CheckOutTime))
            .With("DT", Time(Row.CheckOutTime));
    }
    Echo(Request, Answer);
    return Answer;
}
