#pragma once

#include <chrono>
#include <mutex>
#include <string>

// Where the key link stands, for the clerk's status bar and the Status request: set by the link's
// own threads (the desk's port, or its connection to a PMS that listens), read by the window and
// the door-lock handler. Nothing is said while no key link is set up.
class TKeyLinkStatus {
public:
    struct TState {
        bool Configured = false; // KeyLinkPort or KeyLinkConnect is set
        bool Connected = false;
        std::string Peer; // connected: whom to; else where it tries, if it connects itself
        std::string Why;  // not connected: why, in the clerk's words
        // The hotel's one link (velahostra-link) serves the PMS for this desk: Why says which.
        bool Elsewhere = false;
        std::chrono::system_clock::time_point Since;
    };

    void Configure(std::string Peer);
    // A link began; each is ended by one Disconnected, and the link is down once all have
    // ended. Disconnected alone says why no link could be made.
    void Connected(std::string Peer);
    void Disconnected(std::string Why);
    // This desk opens no link of its own: Who serves the PMS for it.
    void ServedElsewhere(std::string Who);
    TState Now() const;

private:
    void Down(bool Elsewhere, std::string Why); // with Mutex held
    mutable std::mutex Mutex;
    TState State;
    int Open = 0; // links begun and not ended
};

// The process's one record of it.
extern TKeyLinkStatus KeyLinkStatus;
