// The leak-state file's JSON form: compact, keys in the records' order, LUIDs
// as exact unsigned 64-bit numbers, addresses in their standard text.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "vpn/client/cmd/tessaline/leak/leak_records.h"

namespace tessaline {

std::string encodeLeakState(const leakState& state);

// Unknown keys are ignored, absent keys and nulls leave the zero value; a
// value of the wrong type, an unparsable address or malformed JSON fails.
base::Result<leakState> decodeLeakState(std::string_view text);

}  // namespace tessaline
