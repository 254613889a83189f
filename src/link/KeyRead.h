#pragma once

#include "card/CardInquiry.h"
#include "link/KeyRecord.h"

// The key read (KZ): what the card on the encoder is, as the PMS shows it — the room as the PMS
// knows it (through the room map), G#, GN, GD and DT of its stay — and in CT what the lock makes
// of it: valid, replaced by a newer first card, stay ended or checked out, blank, not ours. AS:
// OK for a card the lock takes, DE for one it no longer takes, NG for a card of no guest, else as
// for a key the read's failure; the request's KC, WS, DA and TI as it sent them. Nothing is
// stored.
KeyRecord::TRecord KeyReadAnswer(const KeyRecord::TRecord& Request, const TCardInfo& Info);

// The same when the read could not be asked (another desk's encoder: DN), with Reason as CT.
KeyRecord::TRecord KeyReadRefusal(const KeyRecord::TRecord& Request, std::string_view Status,
                                  const std::string& Reason);
