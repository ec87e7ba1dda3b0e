// "host:port" texts with the standard splitter's rules and error texts.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// "host:port" or "[v6]:port"; the port is not checked. Errors read
// "address <text>: <why>" ("missing port in address", "too many colons in
// address", ...), the why alone for an empty text.
Error splitHostPort(std::string_view hostport, std::string& host, std::string& port);

// Brackets around a host that holds a colon.
std::string joinHostPort(std::string_view host, std::string_view port);

}  // namespace base
