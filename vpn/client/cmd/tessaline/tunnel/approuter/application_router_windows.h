// The application router: one proxy engine instance whose TUN inbound sits
// on a Wintun adapter of its own. Listed applications and names go one way
// (through the VPN's loopback SOCKS proxy in mode "only", straight out of the
// physical interface in mode "exclude"), everything else the other, and the
// engine answers every DNS query of the applications itself.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/proxy/instance.h"
#include "vpn/client/cmd/tessaline/common/closable.h"

namespace tessaline {

inline constexpr char applicationRouterDefaultTunName[] = "KorvestaneApps";

struct applicationRouterConfig {
  std::string TunName;
  int MTU = 0;
  int ProxyPort = 0;
  std::string Mode;  // "only"; anything else means "exclude"
  std::vector<std::string> Applications;
  std::vector<std::string> Domains;
  std::string PhysicalInterface;
  std::vector<std::string> PhysicalDNS;
  std::vector<std::string> VPNDNS;
  bool ForceVPNDNSDefault = false;
  std::string DNSLogPath;
  std::string VPNProtocol;
};

// Trimmed, blanks and repeats dropped, first order kept; not parsed.
std::vector<std::string> uniqueIPStrings(const std::vector<std::string>& in);
// "domain:" and the trimmed, lower-cased name without one trailing dot.
std::vector<std::string> domainRules(const std::vector<std::string>& in);

// Checks and defaults; the journal path comes back cleaned. Touches nothing.
base::Result<applicationRouterConfig> normalizeApplicationRouterConfig(applicationRouterConfig c);
// The engine document of a normalised configuration, compact, keys sorted.
base::Result<std::string> applicationRouterDocument(const applicationRouterConfig& c);

class applicationRouter final : public closable {
 public:
  explicit applicationRouter(std::unique_ptr<proxy::Instance> instance)
      : instance_(std::move(instance)) {}
  ~applicationRouter() override;
  applicationRouter(const applicationRouter&) = delete;
  applicationRouter& operator=(const applicationRouter&) = delete;

  base::Error Start();
  // Any number of times, from any thread; the engine's error unchanged.
  base::Error Close() override;

 private:
  std::mutex mu_;
  std::unique_ptr<proxy::Instance> instance_;
};
using applicationRouterPtr = std::shared_ptr<applicationRouter>;

// Created, not started: the adapter exists from here on. With a journal path
// the session record is written and the metadata registered first.
base::Result<applicationRouterPtr> newApplicationRouter(applicationRouterConfig c);

}  // namespace tessaline
