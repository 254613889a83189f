#pragma once

#include <string>

// The contract of a hand-tag device (interface kind 4). Like the door-lock contract, the base
// class is a device with nothing attached: procedures do nothing, operations report failure.
class TBaseHand {
public:
    virtual ~TBaseHand() = default;

    virtual void ShowOptionDialog() {}
    virtual void Initialize() {}
    virtual void Beep() {}
    virtual void Finalize() {}
    // HandNo: the number of the tag issued, read or erased; the caller empties it first.
    virtual bool IssueHand(std::string& /*HandNo*/) { return false; }
    virtual bool ReadHand(std::string& /*HandNo*/) { return false; }
    virtual bool EraseHand(std::string& /*HandNo*/) { return false; }
};

// Set by the code that supplies a hand-tag device at start-up, which owns it; empty otherwise.
extern TBaseHand* HandDevice;
