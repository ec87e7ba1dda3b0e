// The HTTP/3 request that authenticates a connection, and what its answer
// means.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tessaline::proxy::hysteria2 {

inline constexpr int authSuccessStatus = 233;

using headerList = std::vector<std::pair<std::string, std::string>>;

// Pseudo-headers first, names in lower case as HTTP/3 wants them; the
// padding is random in length and content so the request's size says
// nothing.
headerList authRequestHeaders(const std::string& auth);

struct authAnswer {
  int status = 0;
  bool udp = false;  // the server takes UDP messages
};

// Reads one header of the answer into a.
void readAuthHeader(authAnswer& a, std::string_view name, std::string_view value);

// Nil for success; an error naming the status otherwise.
base::Error authResult(const authAnswer& a);

}  // namespace tessaline::proxy::hysteria2
