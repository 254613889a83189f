#include "devices/CardFailure.h"

#include <array>
#include <utility>

namespace {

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

} // namespace

std::string_view CardFailureCode(TCardFailure Failure) {
    for (const auto& [Each, Code] : Codes)
        if (Each == Failure)
            return Code;
    return {};
}

TCardFailure CardFailureFromCode(std::string_view Code) {
    for (const auto& [Each, Text] : Codes)
        if (Text == Code)
            return Each;
    return TCardFailure::None;
}
