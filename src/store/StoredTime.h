#pragma once

#include "platform/DateTime.h"

#include <string>
#include <string_view>

// The stored form of a date-time in both backends: local "YYYY-MM-DD HH:MM:SS.sss".
namespace StoredTime {

std::string Format(TDateTime Value);
// Exactly "YYYY-MM-DD HH:MM:SS" with an optional ".sss"; anything else (a 'T' separator, a date
// alone, a zone) throws EUnreadableTime naming the text.
TDateTime Parse(std::string_view Text);

} // namespace StoredTime
