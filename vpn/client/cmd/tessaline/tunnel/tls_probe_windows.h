// TLS handshakes with independent public servers through a dialler: a
// completed handshake proves that bytes left through the tunnel and came
// back. Nothing is sent after the handshake.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "vpn/client/cmd/tessaline/tunnel/proxy_dial_windows.h"

namespace tessaline {

struct tlsHealthTarget {
  std::string Address;     // IPv4 literal and ":443"
  std::string ServerName;  // presented and verified against the certificate
};

struct probeResult {
  tlsHealthTarget target;
  base::Error err;
};

// Public DNS-over-HTTPS resolvers of four operators; the first is probed
// alone first. Builds that allow endpoint overrides take the list from
// TESSALINE_HEALTH_TARGETS instead when it is set and well formed:
// "address=name" entries separated by ",".
inline constexpr const char* kHealthTargetsEnv = "TESSALINE_HEALTH_TARGETS";
const std::vector<tlsHealthTarget>& tlsHealthTargets();
// The built-in list, and the parse of an override (empty when malformed).
const std::vector<tlsHealthTarget>& builtInTLSHealthTargets();
std::vector<tlsHealthTarget> parseTLSHealthTargets(const std::string& text);
// The list in force for an override text: the built-in one unless the build
// allows overrides and the text parses.
std::vector<tlsHealthTarget> tlsHealthTargetsFor(bool overrideAllowed,
                                                 const std::string& overrideText);

// One handshake through dialer, bounded by timeout and ended by the end of
// ctx.
base::Error probeTLSRoundTripError(const base::ContextPtr& ctx, const proxyDialer& dialer,
                                   const std::string& address, const std::string& serverName,
                                   std::chrono::nanoseconds timeout);

// The process's targets: the first alone, then the others at once; the
// first success wins and ends the probes still running, which have all
// ended when the call returns.
base::Error probeTLSRoundTripAny(const proxyDialer& dialer, std::chrono::nanoseconds timeout);

// A probe of one target, which must end promptly once ctx has ended.
using tlsTargetProbe =
    std::function<base::Error(const base::ContextPtr& ctx, const tlsHealthTarget&)>;
// The same over given targets and a given probe of one target. taken, when
// set, sees each parallel result as it is taken (test tooling).
base::Error probeTLSTargetsAny(const std::vector<tlsHealthTarget>& targets,
                               const tlsTargetProbe& probe,
                               const std::function<void(const probeResult&)>& taken = nullptr);

}  // namespace tessaline
