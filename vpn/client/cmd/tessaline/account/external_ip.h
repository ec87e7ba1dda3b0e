// The address under which this machine is seen on the internet, asked of
// public external-IP services, directly or through a loopback SOCKS5 port.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "vpn/client/cmd/tessaline/account/api_http.h"

namespace tessaline {

// The services, in the order they are asked: each answers a GET with the
// caller's address as plain text.
const std::vector<std::string>& externalIPServices();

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
