#pragma once

#include <string>

// Run by root, becomes the owner and group of Dir (with the owner's other groups, and HOME the
// owner's), so that nothing planted in a directory others can write is ever used with root's
// rights. Does nothing for another user, or when root owns Dir and only root may write it; refuses
// a root-owned Dir that others may write. Returns why it could not, or an empty text.
std::string BecomeOwnerOf(const std::string& Dir);
