// The UDP bind every device of a bring-up uses, and the port it holds.
#include <charconv>
#include <string>

#include "platform/wg/bind.h"
#include "vpn/client/cmd/tessaline/diag/diagnostic_windows.h"
#include "vpn/client/cmd/tessaline/tunnel/device_config_windows.h"
#include "vpn/client/cmd/tessaline/tunnel/tunnel_handle_windows.h"
#include "vpn/client/cmd/tessaline/tunnel/winsock_bind_windows.h"

namespace tessaline {
namespace {

// Datagrams one receive of the device may take: as many as the device
// decrypts in one round.
constexpr size_t kBindBatch = 64;

}  // namespace

std::shared_ptr<wg::Bind> loggedStandardNetBind(std::string_view protocol, std::string_view path,
                                                int mtu, int tunBatchSize) {
  std::shared_ptr<wg::Bind> bind = newWinsockBind(kBindBatch);
  // The bare kind: a dotted package path would read as a host name and be
  // redacted from the line.
  std::string kind = bind->typeName();
  if (auto dot = kind.rfind('.'); dot != std::string::npos) kind = kind.substr(dot + 1);
  while (!kind.empty() && kind.front() == '*') kind.erase(0, 1);
  diagnosticLogf(
      "transport engine; protocol=%s path=%s mtu=%d bind_type=%s bind_batch_size=%d "
      "tun_batch_size=%d",
      protocol, path, mtu, kind, static_cast<uint64_t>(bind->batchSize()), tunBatchSize);
  return bind;
}

base::Result<uint16_t> deviceListenPort(ipcTunnelDevice& dev) {
  auto text = dev.IpcGet();
  if (!text.ok()) return base::errorf("reading the device's listen port: %w", text.error());
  std::string_view rest = *text;
  constexpr std::string_view key = "listen_port=";
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.starts_with(key)) continue;
    line.remove_prefix(key.size());
    uint16_t port = 0;
    auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), port);
    // Port 0 is a bind not open: nothing could come from it.
    if (ec != std::errc() || end != line.data() + line.size() || port == 0) break;
    return port;
  }
  return base::newError("reading the device's listen port: the device holds no port");
}

}  // namespace tessaline
