#include "handlers/DoorlockMessageHandlerUnit.h"

std::atomic<bool> KeepConnection{false};
