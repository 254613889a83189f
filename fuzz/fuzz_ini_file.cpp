// Option.ini as any bytes: reading never fails, and a write changes exactly the value it names.
// Parsed from memory: the file's reading is a few system calls, the parsing is what can go wrong.
#include "platform/IniFile.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
    TIniFile Ini = TIniFile::InMemory(std::string(reinterpret_cast<const char*>(Data), Size));
    // A section and a key that seeds hold and ones they do not: every lookup path, each read
    // parsing the whole text once (a read per combination of more names adds no path).
    for (const char* Section : {"SysOption", "S"}) {
        for (const char* Key : {"DoorlockPortNo", "K"}) {
            const std::string Value = Ini.ReadString(Section, Key, "");
            if (Value.size() > TIniFile::MaxValueLength * 3 / 2 + 1)
                __builtin_trap(); // at most 2047 GBK bytes, each at most 3 UTF-8 bytes per 2
            int Number = 0;
            (void)TryStrToInt(Value, Number);
        }
    }
    (void)Ini.ReadInteger("DoorlockOption", "WriteLog", 7);
    if (!Ini.WriteString("DoorlockOption", "WorkSector", "12"))
        __builtin_trap();
    if (Ini.ReadInteger("DoorlockOption", "WorkSector", 1) != 12)
        __builtin_trap();
    return 0;
}
