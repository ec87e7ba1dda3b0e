// The transports a tunnel can run on. Text becomes a transport once, where it
// comes in (the worker configuration, the user's choice); inside, code
// switches on the value, and the stored and peer spellings are written back
// exactly as before.
#pragma once

#include <string_view>

#include "base/error.h"

namespace tessaline {

enum class transportKind { amneziaWG, realityDirect, hysteria2 };

// "amneziawg", "reality_direct" or "hysteria2": what files and peers read.
std::string_view transportName(transportKind kind);

// Every spelling of a transport the configuration and the account service
// use, in any ASCII case and with blanks around it; any other text, "auto"
// included, is an error naming it.
base::Result<transportKind> parseTransport(std::string_view text);

}  // namespace tessaline
