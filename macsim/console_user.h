#pragma once

#include <string>
#include <sys/types.h>

// Who is logged in at the Mac's console, and whether a user belongs to a
// group, as the system's directory answers it (asked of the simulated Mac).
namespace macsim {

// 0 with the console user's short name and uid; -1 when nobody is logged in
// at the console or the system cannot be asked.
int copyConsoleUser(std::string &name, uid_t &uid);

// 0 with `isMember` set; -1 for an unknown group or when the system cannot be
// asked (then `isMember` is false).
int checkGroupMembership(uid_t uid, const std::string &group, bool &isMember);

} // namespace macsim
