// Who the simulated host is and who is signed in to it: the user comes from
// the environment (each process of a test run names it), the host's id is
// made once per host folder. Both bind per-user secrets to this host.
#pragma once

#include <filesystem>
#include <string>

#include "base/error.h"

namespace winsim {

inline constexpr const char* kUserEnv = "TESSALINE_WINSIM_USER";
inline constexpr const char* kDefaultUser = "user";

// The signed-in user's name as given, or "user". Names are 1 to 32 of
// [A-Za-z0-9._-] (not "." or ".."), so they can name a folder safely.
base::Result<std::string> simUserName();
// The name as Windows compares it: ASCII lower case.
base::Result<std::string> simUserKey();
// A stable account SID for the user on this host, "S-1-5-21-a-b-c-1001",
// its sub-authorities derived from the host id and the user key.
base::Result<std::string> simUserSid();
// The host's random id (32 hex digits), created on first use.
base::Result<std::string> simHostId();
// The user's own folder in the host folder (users/<key>), created 0700.
base::Result<std::filesystem::path> simUserDir();

}  // namespace winsim
