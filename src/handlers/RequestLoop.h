#pragma once

#include "config/InterfaceKind.h"
#include "handlers/MessageConventions.h"
#include "platform/TcpServer.h"

#include <cstdint>
#include <functional>
#include <memory>

using THandlerFactory = std::function<std::unique_ptr<TMessageHandler>()>;

// One request on one connection: create the kind's handler, read the bytes up to a NUL, hand them
// over (as the empty text when they are not well-formed UTF-8 or hold a character reference to
// no character), free the handler, then disconnect
// unless the kind is door lock and KeepConnection is set. Errors leave after the clean-up.
void ExecuteRequest(TTcpConnection& Connection, TInterfaceKind Kind,
                    const THandlerFactory& CreateHandler);
