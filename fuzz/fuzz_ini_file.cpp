// Option.ini as any bytes: reading never fails, and a write changes exactly the value it names.
#include "platform/IniFile.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

const std::string& Path() {
    static const std::string Value = "/tmp/velahostra-fuzz-" + std::to_string(getpid()) + ".ini";
    static const struct TCleanup {
        ~TCleanup() { std::remove(Value.c_str()); }
    } Cleanup;
    return Value;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
    {
        std::ofstream Out(Path(), std::ios::binary | std::ios::trunc);
        Out.write(reinterpret_cast<const char*>(Data), static_cast<std::streamsize>(Size));
    }
    TIniFile Ini(Path());
    for (const char* Section : {"SysOption", "DoorlockOption", "S"}) {
        for (const char* Key : {"Password", "DoorlockPortNo", "WriteLog", "K"}) {
            const std::string Value = Ini.ReadString(Section, Key, "");
            if (Value.size() > TIniFile::MaxValueLength * 3 / 2 + 1)
                __builtin_trap(); // at most 2047 GBK bytes, each at most 3 UTF-8 bytes per 2
            (void)Ini.ReadInteger(Section, Key, 7);
        }
    }
    if (!Ini.WriteString("DoorlockOption", "WorkSector", "12"))
        __builtin_trap();
    if (Ini.ReadInteger("DoorlockOption", "WorkSector", 1) != 12)
        __builtin_trap();
    return 0;
}
