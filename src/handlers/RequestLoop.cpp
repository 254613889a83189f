#include "handlers/RequestLoop.h"

#include "handlers/KeepConnection.h"
#include "platform/AnsiText.h"
#include "platform/Xml.h"

namespace {

// Runs the clean-up of a request whichever way it ends.
class TRequestCleanup {
public:
    TRequestCleanup(TTcpConnection& AConnection, TInterfaceKind AKind,
                    std::unique_ptr<TMessageHandler>& AHandler)
        : Connection(AConnection), Kind(AKind), Handler(AHandler) {}
    ~TRequestCleanup() {
        Handler.reset();
        // Read after the handler has run, so a flag set by this very request already counts.
        if (Kind != TInterfaceKind::DoorLock || !KeepConnection.load())
            Connection.Disconnect();
    }
    TRequestCleanup(const TRequestCleanup&) = delete;
    TRequestCleanup& operator=(const TRequestCleanup&) = delete;

private:
    TTcpConnection& Connection;
    TInterfaceKind Kind;
    std::unique_ptr<TMessageHandler>& Handler;
};

} // namespace

void ExecuteRequest(TTcpConnection& Connection, TInterfaceKind Kind,
                    const THandlerFactory& CreateHandler) {
    std::unique_ptr<TMessageHandler> Handler = CreateHandler();
    TRequestCleanup Cleanup(Connection, Kind, Handler);
    // A key link's record (STX … ETX) never ends with a NUL: its sender is told now.
    std::string Text = Connection.ReadLn([](std::string_view Bytes) {
        return Bytes.front() == '\x02' && Bytes.find('\x03') != std::string_view::npos;
    });
    if (!AnsiText::IsWellFormedUtf8(Text) || !CharacterReferencesAreCharacters(Text))
        Text.clear();
    Handler->HandleRequest(Connection, Text);
}
