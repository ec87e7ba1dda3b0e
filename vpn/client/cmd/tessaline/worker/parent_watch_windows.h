// Ties the worker to the client that launched it: when that process ends, the
// worker deletes its own run marker, which its loop takes as the stop request.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "base/error.h"
#include "platform/win/unique_handle.h"

namespace tessaline {

// Opens the watched process (SYNCHRONIZE and limited query rights by
// default); replaceable so the watch can run without a real client.
using openParentProcessFn = std::function<base::Result<win::uniqueHandle>(uint32_t pid)>;
openParentProcessFn& openParentProcess();

// Ends the watch and blocks until its thread has ended (about one 1 s wait
// slice at most); call it once.
using stopParentWatch = std::function<void()>;

base::Result<stopParentWatch> watchWorkerParent(uint32_t parentPid, std::string_view runMarkerPath);

}  // namespace tessaline
