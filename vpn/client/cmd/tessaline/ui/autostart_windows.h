// Starting the client when the user signs in to Windows: the per-user Run
// value that holds the quoted path of the running executable. The client is
// not elevated, so only the current user's part of the registry is touched.
#pragma once

#include "base/error.h"

namespace tessaline {

// Writes the value with the current path (every call, so a moved executable
// is registered anew) or removes it (a missing value is no error).
base::Error setAutoStart(bool enable);

// Whether the Run value exists, whatever path it holds: what Windows will
// really do at the next sign-in.
base::Result<bool> autoStartRegistered();

}  // namespace tessaline
