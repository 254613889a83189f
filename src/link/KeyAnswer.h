#pragma once

#include "devices/CardFailure.h"
#include "link/KeyRecord.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The key answer's status for a card operation's outcome: OK; BY the encoder is busy; RY the same
// request may be sent again later (no answer in time, the ledger cannot give a copy's start); UR
// it cannot be done as asked.
std::string_view KeyAnswerStatus(const TCardResult& Outcome);

// The key answer (KA) to Request: AS Status, CT Reason (empty: none; cut to 40 characters), $2 the
// card numbers written and K# how many, and the request's RN, KT, KC, WS, G#, DA and TI as it sent
// them.
KeyRecord::TRecord KeyAnswer(const KeyRecord::TRecord& Request, std::string_view Status,
                             const std::string& Reason, const std::vector<std::int64_t>& Cards);
