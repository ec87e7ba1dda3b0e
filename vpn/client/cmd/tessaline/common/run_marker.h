// The run marker: the file whose existence keeps a worker running. Every wait
// of the worker, and the endpoint pinning of the guard, looks at it.
#pragma once

#include <string_view>

#include "base/error.h"

namespace tessaline {

// "VPN-worker получил команду остановки": the run marker disappeared.
extern const base::Error errWorkerStopRequested;

// False only when the marker is known not to exist; a marker that cannot be
// looked at never stops the worker.
bool workerShouldRun(std::string_view runMarkerPath);

}  // namespace tessaline
