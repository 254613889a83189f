/*
 * Translates the link's Chinese reasons into English and cuts texts to a length counted in
 * characters. A reason is looked up whole first, then matched against three patterns with a
 * variable middle part, and otherwise returned as it came. The match is byte for byte, so a reason
 * reworded where it is written must be changed in the table too, or it goes out in Chinese.
 */
#include "link/KeyClearText.h"

#include <array>
#include <string_view>
#include <utility>

namespace KeyClearText {

namespace {

// Whole reasons, and the card failures' words that reasons are made of.
constexpr std::array<std::pair<std::string_view, std::string_view>, 38> Whole{{
    {"请求中有无法读取的字段", "A field cannot be read"},
    {"请求中没有房间号", "No room number (RN)"},
    {"钥匙类型只能是 N（新钥匙）、D（复制）或 O（一次性）", "Key type (KT) must be N, D or O"},
    {"钥匙数量须为 1 到 9", "Number of keys (K#) must be 1 to 9"},
    {"离店时间须为 hhmm 或 hh:mm", "Departure time (DT) must be hhmm or hh:mm"},
    {"入住和离店日期须为 yymmdd 或 yyyymmdd", "Dates (GA, GD) must be yymmdd or yyyymmdd"},
    {"离店时间须晚于入住时间", "Departure must be after arrival"},
    {"同一请求号内容不同", "Same request (WS DA TI), other content"},
    {"其余钥匙未写，请重新申请", "Other keys not made: request them anew"},
    {"请换一张卡：上一把钥匙仍在发卡器上", "Place another card for the next key"},
    {"正在写另一把钥匙", "Another key is being made"},
    {"链路未建立", "Link not started: send LS first"},
    {"记录超过 4096 字节", "Record longer than 4096 bytes"},
    {"请求无法执行", "Request failed: see the desk's log"},
    {"没有发卡记录库", "This desk keeps no card records"},
    {"该房间已退房，请先发新钥匙", "Room checked out: make a new key first"},
    {"已退房；发卡器上的卡不是该房间的钥匙，未注销", "Checked out; card is not this room's key"},
    {"编码器忙", "Encoder busy"},
    {"编码器无应答", "Encoder not answering"},
    {"编码器上没有卡", "No card on the encoder"},
    {"编码器出错", "Encoder error"},
    {"入住或离店时间不对", "Arrival or departure time not valid"},
    {"房间号不对", "Room number not valid"},
    {"请求不完整", "Request incomplete"},
    {"共享房间记录无法读取", "Room records cannot be read now"},
    {"请求号已用于另一请求", "Request id used by another request"},
    {"上次写卡被中断，请先读卡", "Last write interrupted: read the card"},
    {"已退房", "Checked out"},
    {"房间号不在房间对照表中", "Room is not in the room map"},
    {"卡未注销", "card not erased"},
    {"有效，门锁接受此卡", "Valid: the lock takes this card"},
    {"已被该房间更新的首卡取代，门锁不再接受", "Replaced by a newer first card"},
    {"已退房，门锁不再接受", "Checked out: the lock refuses it"},
    {"入住已结束，门锁不再接受", "Stay ended: the lock refuses it"},
    {"空白卡（已注销）", "Blank card (erased)"},
    {"不是本系统发出的卡", "Not a card this system made"},
    {"读卡查询失败", "Card read failed"},
    {"；", "; "},
}};

// An empty result means not found, so no entry may have an empty translation.
std::string_view Known(std::string_view Reason) {
    for (const auto& [Chinese, Translated] : Whole)
        if (Chinese == Reason)
            return Translated;
    return {};
}

// Strips Prefix and Suffix from Text, which is changed only on success. The length test comes
// first: it keeps the two from overlapping and the second substr's start from wrapping below zero.
bool Cut(std::string_view& Text, std::string_view Prefix, std::string_view Suffix) {
    if (Text.size() < Prefix.size() + Suffix.size() || Text.substr(0, Prefix.size()) != Prefix ||
        Text.substr(Text.size() - Suffix.size()) != Suffix)
        return false;
    Text = Text.substr(Prefix.size(), Text.size() - Prefix.size() - Suffix.size());
    return true;
}

} // namespace

std::string English(const std::string& Reason) {
    // Fixed sentences go before the patterns, so a checked-out text with an entry of its own gets
    // that entry.
    if (const auto Found = Known(Reason); !Found.empty())
        return std::string(Found);
    std::string_view Middle = Reason;
    if (Cut(Middle, "房间 ", " 没有对应的门锁房号"))
        return "Room " + std::string(Middle) + " is not in the room map";
    Middle = Reason;
    if (Cut(Middle, "发卡器 ", " 不在本前台"))
        return "Encoder " + std::string(Middle) + " is not at this desk";
    Middle = Reason;
    // "已退房；<failure>，卡未注销"
    if (Cut(Middle, "已退房；", "，卡未注销")) {
        // The middle is itself a reason from the table: "已退房；编码器忙，卡未注销" becomes "Checked out; card
        // not erased: Encoder busy". One the table lacks is kept in its own words.
        const auto Failure = Known(Middle);
        return "Checked out; card not erased: " +
               (Failure.empty() ? std::string(Middle) : std::string(Failure));
    }
    return Reason;
}

std::string Clipped(const std::string& Text, std::size_t Characters) {
    std::size_t Count = 0;
    for (std::size_t At = 0; At < Text.size(); ++At) {
        // UTF-8 continuation bytes have the form 10xxxxxx; only the other bytes, which begin a
        // character, are counted.
        if ((static_cast<unsigned char>(Text[At]) & 0xC0) == 0x80)
            continue; // inside a character
        // True at the first byte of the character after the last one allowed. With Characters 40 a
        // text of exactly 40 comes back whole, and one of 41 is cut where the 41st begins.
        if (Count++ == Characters)
            return Text.substr(0, At);
    }
    return Text;
}

} // namespace KeyClearText
