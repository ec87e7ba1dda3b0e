#include "testbed/reality-node/options.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "base/format.h"
#include "platform/proxy/vless/header.h"
#include "testbed/reality-node/fd_stream.h"

namespace realitynode {
namespace {

namespace vless = tessaline::proxy::vless;

base::Result<uint64_t> number(const std::string& flag, const std::string& text, uint64_t max) {
  if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos)
    return base::errorf("%s: %q is not a number", flag, text);
  const uint64_t v = std::stoull(text);
  if (v > max) return base::errorf("%s: %d is above %d", flag, v, max);
  return v;
}

// The key stays off the command line, where every process could read it;
// the file must be the owner's alone.
base::Result<reality::key32> readPrivateKey(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return base::errorf("--private-key-file: cannot read %s", path);
  if ((st.st_mode & 077) != 0)
    return base::errorf("--private-key-file: %s is readable by others", path);
  std::ifstream in(path);
  std::string text;
  in >> text;
  auto key = reality::parsePublicKey(text);  // the same base64url form of 32 bytes
  if (!key) return base::errorf("--private-key-file: %w", key.error());
  return *key;
}

base::Result<vless::User> user(const std::string& text) {
  const size_t comma = text.find(',');
  auto id = vless::parseUuid(text.substr(0, comma));
  if (!id) return base::wrap("--user", id.error());
  vless::User u{*id, comma == std::string::npos ? "" : text.substr(comma + 1)};
  if (!u.flow.empty() && u.flow != vless::kFlowVision)
    return base::errorf("--user: flow %q is not served", u.flow);
  return u;
}

base::Error check(const options& o, bool listen, bool key, bool dest) {
  if (!listen || !key || !dest)
    return base::newError("--listen, --private-key-file and --dest are required");
  if (o.config.auth.shortIds.empty() || o.config.auth.serverNames.empty() || o.config.users.empty())
    return base::newError("at least one --short-id, --server-name and --user are required");
  if ((o.config.bridgePort != 0) != o.hasWireguard)
    return base::newError("--bridge-port and --wireguard go together");
  return {};
}

}  // namespace

base::Result<options> parseOptions(const std::vector<std::string>& args) {
  options o;
  bool listen = false, key = false, dest = false;
  for (size_t k = 0; k < args.size(); ++k) {
    const std::string& a = args[k];
    const bool flagOnly = a == "--refuse-bridge" || a == "--stop-answering";
    if (!flagOnly && k + 1 >= args.size()) return base::errorf("%s needs a value", a);
    const std::string v = flagOnly ? "" : args[++k];
    if (a == "--listen" || a == "--dest" || a == "--wireguard") {
      auto e = parseEndpoint(v);
      if (!e) return base::errorf("%s: %q is not ADDR:PORT", a, v);
      if (a == "--listen") o.listen = *e, listen = true;
      if (a == "--dest") o.config.fallback = *e, dest = true;
      if (a == "--wireguard") o.wireguard = *e, o.hasWireguard = true;
    } else if (a == "--private-key-file") {
      auto k32 = readPrivateKey(v);
      if (!k32) return k32.error();
      o.config.auth.privateKey = *k32;
      key = true;
    } else if (a == "--short-id") {
      auto id = reality::parseShortId(v);
      if (!id) return base::wrap("--short-id", id.error());
      o.config.auth.shortIds.push_back(*id);
    } else if (a == "--server-name") {
      if (v.empty()) return base::newError("--server-name: empty");
      o.config.auth.serverNames.push_back(v);
    } else if (a == "--user") {
      auto u = user(v);
      if (!u) return u.error();
      o.config.users.push_back(*u);
    } else if (a == "--max-skew") {
      auto n = number(a, v, 86400);
      if (!n) return n.error();
      o.config.auth.maxSkewSeconds = static_cast<uint32_t>(*n);
    } else if (a == "--bridge-port") {
      auto n = number(a, v, 65535);
      if (!n || *n == 0) return n ? base::newError("--bridge-port: 0") : n.error();
      o.config.bridgePort = static_cast<uint16_t>(*n);
    } else if (a == "--close-after") {
      auto n = number(a, v, UINT64_MAX / 2);
      if (!n) return n.error();
      o.closeAfterBytes = *n;
    } else if (a == "--refuse-bridge") {
      o.refuseBridge = true;
    } else if (a == "--stop-answering") {
      o.stopAnswering = true;
    } else {
      return base::errorf("unknown argument %q", a);
    }
  }
  if (auto e = check(o, listen, key, dest)) return e;
  return o;
}

}  // namespace realitynode
