#include "handlers/KeyLinkStatus.h"

TKeyLinkStatus KeyLinkStatus;

void TKeyLinkStatus::Configure(std::string Peer) {
    std::lock_guard Lock(Mutex);
    State =
        TState{true, false, std::move(Peer), "尚未连接", false, std::chrono::system_clock::now()};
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
    Down(false, std::move(Why));
}

void TKeyLinkStatus::ServedElsewhere(std::string Who) {
    std::lock_guard Lock(Mutex);
    Down(true, std::move(Who));
}

void TKeyLinkStatus::Down(bool Elsewhere, std::string Why) {
    // A reason told again (each retry) keeps the time it began.
    if (!State.Connected && State.Elsewhere == Elsewhere && State.Why == Why)
        return;
    State.Configured = true;
    State.Connected = false;
    State.Elsewhere = Elsewhere;
    State.Why = std::move(Why);
    State.Since = std::chrono::system_clock::now();
}

TKeyLinkStatus::TState TKeyLinkStatus::Now() const {
    std::lock_guard Lock(Mutex);
    return State;
}
