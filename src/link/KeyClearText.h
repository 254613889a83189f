#pragma once

#include <string>

// The key answer's CT in the PMS's language: the link's reasons are written in Chinese; a PMS
// whose code page cannot hold Chinese (or whose clerks read English) gets them in English.
namespace KeyClearText {

// Reason in English; a text this table does not know stays as it is.
std::string English(const std::string& Reason);

// Text cut to Characters UTF-8 characters, never inside one (a PMS shows CT in 40).
std::string Clipped(const std::string& Text, std::size_t Characters = 40);

} // namespace KeyClearText
