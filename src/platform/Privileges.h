#pragma once

#include <functional>
#include <string>

// Run by root, becomes the owner and group of Dir (with the owner's other groups, and HOME the
// owner's), so that nothing planted in a directory others can write is ever used with root's
// rights. Does nothing for another user, or when root owns Dir and only root may write it; refuses
// a root-owned Dir that others may write. Returns why it could not, or an empty text.
std::string BecomeOwnerOf(const std::string& Dir);

// Run by root, runs Body in a child process that is User (its groups, and HOME its home), so
// that what Body writes in User's files is written with User's rights alone (no link or hard
// link User planted there turns a write against root). Returns why it could not, or Body's own
// failure (Body returns it; empty: done).
std::string AsUser(const std::string& User, const std::function<std::string()>& Body);
