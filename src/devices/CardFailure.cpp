/*
 * Translates card failures to and from a short code and a Chinese wording, by searching two tables
 * from the top. A failure without a row gives an empty text and an unknown text gives None, so a
 * new failure needs a row in both. WroteNothing stands apart from the tables.
 */
#include "devices/CardFailure.h"

#include <array>
#include <utility>

namespace {

// The array size is part of the type: an eleventh row does not compile until it is raised.
constexpr std::array<std::pair<TCardFailure, std::string_view>, 10> Codes{{
    {TCardFailure::Busy, "busy"},
    {TCardFailure::Timeout, "timeout"},
    {TCardFailure::NoCard, "no-card"},
    {TCardFailure::Encoder, "encoder"},
    {TCardFailure::Stay, "stay"},
    {TCardFailure::Room, "room"},
    {TCardFailure::Invalid, "invalid"},
    {TCardFailure::Store, "store"},
    {TCardFailure::IdReused, "id-reused"},
    {TCardFailure::Interrupted, "interrupted"},
}};

constexpr std::array<std::pair<TCardFailure, std::string_view>, 10> Words{{
    {TCardFailure::Busy, "编码器忙"},
    {TCardFailure::Timeout, "编码器无应答"},
    {TCardFailure::NoCard, "编码器上没有卡"},
    {TCardFailure::Encoder, "编码器出错"},
    {TCardFailure::Stay, "入住或离店时间不对"},
    {TCardFailure::Room, "房间号不对"},
    {TCardFailure::Invalid, "请求不完整"},
    {TCardFailure::Store, "共享房间记录无法读取"},
    {TCardFailure::IdReused, "请求号已用于另一请求"},
    {TCardFailure::Interrupted, "上次写卡被中断，请先读卡"},
}};

} // namespace

// The view refers to a string literal, so it stays valid for the whole run.
std::string_view CardFailureWords(TCardFailure Failure) {
    for (const auto& [Each, Text] : Words)
        if (Each == Failure)
            return Text;
    return {};
}

std::string_view CardFailureCode(TCardFailure Failure) {
    for (const auto& [Each, Code] : Codes)
        if (Each == Failure)
            return Code;
    return {};
}

// The match is exact, so rewording a row in Words also changes what is recognised here.
TCardFailure CardFailureFromWords(std::string_view Said) {
    for (const auto& [Each, Text] : Words)
        if (Text == Said)
            return Each;
    return TCardFailure::None;
}

TCardFailure CardFailureFromCode(std::string_view Code) {
    for (const auto& [Each, Text] : Codes)
        if (Text == Code)
            return Each;
    return TCardFailure::None;
}

// The default covers Timeout, where the call may still go on and write the card, and makes a newly
// added failure count as possibly written.
bool WroteNothing(TCardFailure Failure) {
    switch (Failure) {
    case TCardFailure::Busy:
    case TCardFailure::NoCard:
    case TCardFailure::Encoder:
    case TCardFailure::Stay:
    case TCardFailure::Room:
    case TCardFailure::Invalid:
    case TCardFailure::Store:
        return true;
    default:
        return false;
    }
}
