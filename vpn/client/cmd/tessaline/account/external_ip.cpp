#include "vpn/client/cmd/tessaline/account/external_ip.h"

#include "base/format.h"
#include "base/strings.h"
#include "tessaline/build_config.h"
#include "vpn/client/cmd/tessaline/account/control_plane_dns.h"
#include "vpn/client/cmd/tessaline/common/environment.h"

namespace tessaline {
namespace {

using namespace std::chrono_literals;

constexpr size_t kMaxAnswer = 256;

}  // namespace

std::vector<std::string> parseExternalIPServices(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    size_t comma = text.find(',');
    std::string_view entry = base::trimSpace(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    const bool web = entry.substr(0, 7) == "http://" || entry.substr(0, 8) == "https://";
    if (!web || entry.find_first_of(" \t\r\n") != std::string_view::npos) return {};
    out.emplace_back(entry);
  }
  return out;
}

std::vector<std::string> externalIPServices() {
  if (build::kAllowEndpointOverride) {
    std::vector<std::string> override =
        parseExternalIPServices(environmentValue(kExternalIPServicesEnv));
    if (!override.empty()) return override;
  }
  return {
      "https://api.ipify.org/",
      "https://ifconfig.me/ip",
      "https://icanhazip.com/",
  };
}

base::Result<std::string> fetchExternalIPFromServices(const httpClient& client,
                                                      const std::vector<std::string>& services) {
  base::Error last = base::newError("сервисы проверки внешнего IP недоступны");
  for (const std::string& url : services) {
    httpTransportRequest req;
    req.method = "GET";
    req.url = url;
    req.maxBody = kMaxAnswer;
    auto resp = client.send(req);
    if (!resp.ok()) {
      last = resp.error();
      continue;
    }
    if (resp->status < 200 || resp->status > 299) {
      last = base::errorf("%s: HTTP %d", url, resp->status);
      continue;
    }
    if (resp->readError) {
      last = resp->readError;
      continue;
    }
    std::string ip = canonicalIP(base::trimSpace(resp->body));
    // Brackets are no part of a plain-text answer.
    if (!ip.empty() && base::trimSpace(resp->body).find('[') == std::string_view::npos) return ip;
    last = base::errorf("%s вернул не IP-адрес", url);
  }
  return last;
}

base::Result<std::string> fetchExternalIPWithClient(const httpClient& client) {
  return fetchExternalIPFromServices(client, externalIPServices());
}

base::Result<std::string> fetchExternalIPThroughSOCKSFrom(
    int port, const std::vector<std::string>& services) {
  // The client's transport, with its idle connections, goes when it does.
  httpClient client = socksHTTPClient(port, 5s, 7s);
  return fetchExternalIPFromServices(client, services);
}

base::Result<std::string> fetchExternalIPThroughSOCKS(int port) {
  return fetchExternalIPThroughSOCKSFrom(port, externalIPServices());
}

}  // namespace tessaline
