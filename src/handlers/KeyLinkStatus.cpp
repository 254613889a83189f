#include "handlers/KeyLinkStatus.h"

TKeyLinkStatus KeyLinkStatus;

void TKeyLinkStatus::Configure(std::string Peer) {
    std::lock_guard Lock(Mutex);
    State = TState{true, false, std::move(Peer), "尚未连接", false, std::chrono::system_clock::now()};
}

void TKeyLinkStatus::Connected(std::string Peer) {
    std::lock_guard Lock(Mutex);
    ++Open;
    State.Configured = true;
    State.Connected = true;
    State.Elsewhere = false;
    State.Peer = std::move(Peer);
    State.Why.clear();
    State.Since = std::chrono::system_clock::now();
}

void TKeyLinkStatus::Disconnected(std::string Why) {
    std::lock_guard Lock(Mutex);
    // One of several links ended (a port probed while the PMS is on it): the others live on.
    if (Open > 0 && --Open > 0)
        return;
    // A reason told again (each retry) keeps the time it began.
    if (!State.Connected && State.Why == Why)
        return;
    State.Configured = true;
    State.Connected = false;
    State.Elsewhere = false;
    State.Why = std::move(Why);
    State.Since = std::chrono::system_clock::now();
}

void TKeyLinkStatus::ServedElsewhere(std::string Who) {
    std::lock_guard Lock(Mutex);
    if (State.Elsewhere && State.Why == Who)
        return;
    State.Configured = true;
    State.Connected = false;
    State.Elsewhere = true;
    State.Why = std::move(Who);
    State.Since = std::chrono::system_clock::now();
}

TKeyLinkStatus::TState TKeyLinkStatus::Now() const {
    std::lock_guard Lock(Mutex);
    return State;
}
