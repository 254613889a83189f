#include "handlers/RequestLoop.h"

#include "handlers/DoorlockMessageHandlerUnit.h"
#include "platform/AnsiText.h"
#include "platform/Xml.h"

namespace {

// Runs the clean-up of a request whichever way it ends.
class TRequestCleanup {
public:
    TRequestCleanup(TTcpConnection& Connection, TInterfaceKind Kind,
                    std::unique_ptr<TMessageHandler>& Handler)
        : Connection(Connection), Kind(Kind), Handler(Handler) {}
    ~TRequestCleanup() {
        Handler.reset();
        if (Kind != TInterfaceKind::Doorlock || !KeepConnection.load())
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
    std::string Text = Connection.ReadLn();
    if (!AnsiText::IsWellFormedUtf8(Text) || !CharacterReferencesAreCharacters(Text))
        Text.clear();
    Handler->HandleRequest(Connection, Text);
}
