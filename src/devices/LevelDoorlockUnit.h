#pragma once

#include "devices/BaseDoorlockUnit.h"
#include "devices/MakeCard.h"

#include <functional>
#include <mutex>
#include <optional>
#include <string>

class TOption;
class TLogFile;

// The Level V3 driver over the encoder library libLevelLock.so, loaded from LibraryPath when the
// driver first initialises. Operations on the one encoder never overlap.
class TLevelDoorlock : public TBaseDoorlock {
public:
    // ShowOptionForm shows the lock option dialog; the GUI supplies it.
    TLevelDoorlock(TOption& Options, TLogFile& Log, std::string LibraryPath,
                   std::function<void()> ShowOptionForm = {});

    void ShowOptionDialog() override;
    bool Initialize() override;
    void Beep() override;
    bool Finalize() override;
    TCardResult IssueCard(const std::string& RegisterId, const std::string& RoomBuildingCode,
                          const std::string& RoomFloorCode, const std::string& RoomNo,
                          const std::string& GuestName, TDateTime StartTime, TDateTime StartTime2,
                          TDateTime EndTime, TDateTime EndTime2, bool IsCopy) override;
    TCardResult ReadCard() override;
    TCardResult EraseCard() override;
    TCardResult ReadCardId() override;
    TEncoderStatus Status() const override;

    // The text for a lock result code.
    static std::string ErrorText(int Code);
    // The card number in an identifier buffer: up to 8 hexadecimal characters before the first
    // zero byte. Throws EConvertError for anything else, an empty identifier included.
    static std::int64_t CardNoFromId(const char* Buffer);

private:
    struct TLibrary {
        LevelLockLibrary::TLV3_InitializeSystem* InitializeSystem = nullptr;
        LevelLockLibrary::TLV3_SetAuthCode* SetAuthCode = nullptr;
        LevelLockLibrary::TLV3_IssueGuestCard* IssueGuestCard = nullptr;
        LevelLockLibrary::TLV3_ReadCardID* ReadCardID = nullptr;
        LevelLockLibrary::TLV3_ReadCardInfo* ReadCardInfo = nullptr;
        LevelLockLibrary::TLV3_IssueBlankCard* IssueBlankCard = nullptr;
        LevelLockLibrary::TLV3_BeepOk* BeepOk = nullptr;
        LevelLockLibrary::TLV3_FreeSystem* FreeSystem = nullptr;
    };

    // Loads the library once; on failure logs why and returns nullptr.
    const TLibrary* Library(const char* Operation);
    std::int64_t ReadCardNo();
    void Log(const std::string& Message);
    // The newest line logged: what a library that could not be loaded said.
    std::string LastWords() const;

    TOption& Options;
    TLogFile& LogFile;
    const std::string LibraryPath;
    const std::function<void()> ShowOptionForm;
    std::optional<TLibrary> Loaded;
    // Recursive: IssueCard, ReadCard and EraseCard call Beep through its slot while they hold it.
    std::recursive_mutex EncoderMutex;
    // What Status reports; guarded apart, so a status never waits for the encoder.
    mutable std::mutex StatusMutex;
    bool Initialised = false;
    std::string LastMessage = "尚未初始化";
    std::string InitError = "尚未初始化";
};
