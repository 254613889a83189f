#pragma once

#include <string>

// The lock settings in [DoorlockOption] of Option.ini: encoder port, authorization code, card type
// and card sector.
class TOption {
public:
    // The code LockTypeCode gives for a name that is none of the six card types; the encoder
    // library refuses it as an unsupported card type.
    static constexpr int UnknownLockTypeCode = 0;

    explicit TOption(std::string FileName = {});

    std::string FileName;
    std::string PortName = "COM1";
    std::string AuthCode = VELAHOSTRA_DEFAULT_AUTH_CODE;
    std::string LockTypeName = "MF1";
    int WorkSector = 1;

    void Load();
    // Throws, naming the file, at the first key that cannot be written.
    void Save() const;
    // The library's card type code; names are compared exactly, case included.
    int LockTypeCode() const;
};

// The program's one instance, created at start-up and never freed.
extern TOption* LockOption;
