#include "vpn/client/cmd/tessaline/account/external_ip.h"

#include "base/format.h"
#include "base/strings.h"
#include "vpn/client/cmd/tessaline/account/control_plane_dns.h"

namespace tessaline {
namespace {

using namespace std::chrono_literals;

constexpr size_t kMaxAnswer = 256;

}  // namespace

const std::vector<std::string>& externalIPServices() {
  static const std::vector<std::string> services = {
      "https://api.ipify.org/",
      "https://ifconfig.me/ip",
      "https://icanhazip.com/",
  };
  return services;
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
