// A whole door-lock request through the real handler, the real driver over the encoder simulator
// and a real Client.mdb, with the room store and the issue records on.
#include "config/LogFileUnit.h"
#include "config/OptionUnit.h"
#include "config/SysOptionUnit.h"
#include "devices/LevelDoorlockUnit.h"
#include "handlers/DoorlockMessageHandlerUnit.h"
#include "platform/AnsiText.h"
#include "store/DoorlockRecordManagerUnit.h"
#include "store/local/ClientDatabase.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

class TNullConnection : public TConnection {
public:
    void Write(std::string_view Bytes) override {
        if (Bytes.empty() || Bytes.back() != '\0')
            __builtin_trap(); // every response ends with its NUL
    }
};

struct TWorld {
    std::string Dir;
    TSysOption Options;
    TOption Lock;
    TLogFile Log;
    TLevelDoorlock Driver;
    TDoorlockRecordManager Store;

    TWorld()
        : Dir(MakeDir()), Log(Dir + "fuzz.LOG", Options),
          Driver(Lock, Log, Dir + "libLevelLock.so"), Store(Log, Dir + "Client.mdb") {
        Options.WriteLog = false;
        Options.UseNativeDoorlockDb = true;
        Options.SaveDoorlockRecord = true;
        Options.DelayMinutes = 5;
        CreateClientDatabase(Store.DatabasePath);
        Store.Open();
        Driver.Initialize();
    }
    ~TWorld() {
        std::error_code Ignored;
        std::filesystem::remove_all(Dir, Ignored);
    }
    static std::string MakeDir() {
        std::string Template = "/tmp/velahostra-fuzz-XXXXXX";
        const std::string Dir = std::string(mkdtemp(Template.data())) + "/";
        std::filesystem::copy_file(VELAHOSTRA_SIM_LIBRARY, Dir + "libLevelLock.so");
        return Dir;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
    static TWorld World;
    std::string Text(reinterpret_cast<const char*>(Data), Size);
    if (!AnsiText::IsWellFormedUtf8(Text))
        Text.clear(); // as the request loop hands it over
    TNullConnection Connection;
    try {
        TDoorlockMessageHandler(World.Log, World.Options, &World.Driver, World.Store)
            .HandleRequest(Connection, Text);
    } catch (const std::exception&) {
        // A request that cannot be parsed or carried out ends without a response.
    }
    return 0;
}
