#pragma once

#include <functional>

class TLedgerOutbox;
class TLogFile;
class TPgRecordStore;
class TStoreHealth;

// One pass of the replay: writes the outbox's oldest entries to the ledger in order, each removed
// once the ledger has it, and stops at the first the ledger does not take. With nothing waiting
// while the ledger is known to be away, it looks whether the ledger answers again (requests leave
// a silent server alone). AfterAnswer runs whenever the ledger answered. True when the outbox is
// empty and the ledger answers.
bool ReplayOutbox(TLedgerOutbox& Outbox, TPgRecordStore& Ledger, TStoreHealth& Health,
                  TLogFile& Log, const std::function<void()>& AfterAnswer);
