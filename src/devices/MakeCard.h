#pragma once

#include <cstdint>

// The function signatures of the Level V3 card-encoder library (libLevelLock.so), the vendor's C
// calls the driver resolves with dlsym. Every result that reports an outcome carries the lock
// result code in its low 16 bits: 0 is success.
namespace LevelLockLibrary {
extern "C" {
// LockTypeCode: 4 RF57, 5 MF1, 6 S70, 7 MF0, 8 S20, 9 RF80.
using TLV3_InitializeSystem = std::int32_t(std::int32_t LockTypeCode);
// AuthCode: 16 bytes. WorkSector: the low 16 bits of the work sector. Then six zeros.
using TLV3_SetAuthCode = std::int32_t(const std::uint8_t* AuthCode, std::uint32_t WorkSector,
                                      std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t,
                                      std::uint32_t, std::uint32_t);
// RoomAddress 4 bytes, Flags 8 bytes, NumberList 9 little-endian 16-bit numbers, Reserved 3 bytes,
// StartTime and EndTime 12 digits "YYYYMMDDHHNN" without terminator, CardOptions 8 bytes, then 0.
using TLV3_IssueGuestCard = std::int32_t(const std::uint8_t* RoomAddress, const std::uint8_t* Flags,
                                         const std::int16_t* NumberList,
                                         const std::uint8_t* Reserved, const char* StartTime,
                                         const char* EndTime, const std::uint8_t* CardOptions,
                                         std::int32_t Tail);
// Writes up to 8 hexadecimal characters, zero-terminated when shorter.
using TLV3_ReadCardID = std::int32_t(char* CardIdText);
// Mode 1; Field: one byte the library fills; CardInfoText: 5000 bytes, zero-terminated.
using TLV3_ReadCardInfo = std::int32_t(std::int32_t Mode, std::uint8_t* Field, char* CardInfoText);
using TLV3_IssueBlankCard = std::int32_t();
using TLV3_BeepOk = std::int32_t();
using TLV3_FreeSystem = std::int32_t();
}
} // namespace LevelLockLibrary
