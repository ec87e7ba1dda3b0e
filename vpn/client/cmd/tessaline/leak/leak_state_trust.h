// What an elevated reader accepts from the leak-state file. The file lies in
// a folder the user can write, so a record is trusted only when it is one
// this program could have written.
#pragma once

#include "base/error.h"
#include "vpn/client/cmd/tessaline/leak/leak_records.h"

namespace tessaline {

// Barrier servers only 127.0.0.2 and ::1; barrier kinds empty or the Teredo
// gate; every recorded route and adapter on a non-zero LUID; GUID texts
// braced 8-4-4-4-12 hexadecimal; route next hops unicast and not loopback
// (the Teredo gate's "::" aside).
base::Error checkLeakStateTrusted(const leakState& state);

// Braced 8-4-4-4-12 hexadecimal, either letter case.
bool isWellFormedGUIDText(std::string_view text);

}  // namespace tessaline
