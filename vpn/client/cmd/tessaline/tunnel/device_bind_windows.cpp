// The UDP bind every device of a bring-up uses.
#include <string>

#include "platform/wg/bind.h"
#include "vpn/client/cmd/tessaline/diag/diagnostic_windows.h"
#include "vpn/client/cmd/tessaline/tunnel/device_config_windows.h"

namespace tessaline {

std::shared_ptr<wg::Bind> loggedStandardNetBind(std::string_view protocol, std::string_view path,
                                                int mtu, int tunBatchSize) {
  std::shared_ptr<wg::Bind> bind = wg::newStdNetBind(1);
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

}  // namespace tessaline
