// The address under which this machine is seen on the internet, asked of
// public external-IP services, directly or through a loopback SOCKS5 port.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "vpn/client/cmd/tessaline/account/api_http.h"

namespace tessaline {

// The services, in the order they are asked: each answers a GET with the
// caller's address as plain text. Builds that allow endpoint overrides take
// them instead from TESSALINE_EXTERNAL_IP_SERVICES, a comma-separated list of
// http or https addresses, when it is set and every entry is one (read at
// each call, in the worker and in the client alike).
inline constexpr const char* kExternalIPServicesEnv = "TESSALINE_EXTERNAL_IP_SERVICES";
std::vector<std::string> externalIPServices();
// The override's entries, or nothing when the text is not a valid list.
std::vector<std::string> parseExternalIPServices(std::string_view text);

// The first usable answer of the services, in canonical form; otherwise the
// last service's error.
base::Result<std::string> fetchExternalIPWithClient(const httpClient& client);
base::Result<std::string> fetchExternalIPFromServices(const httpClient& client,
                                                      const std::vector<std::string>& services);

// Through the SOCKS5 proxy at 127.0.0.1:port (5 s to reach it, 7 s per
// request); the proxy resolves the services' names.
base::Result<std::string> fetchExternalIPThroughSOCKS(int port);
base::Result<std::string> fetchExternalIPThroughSOCKSFrom(int port,
                                                          const std::vector<std::string>& services);

}  // namespace tessaline
