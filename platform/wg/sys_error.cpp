#include "platform/wg/sys_error.h"

#include <cstring>
#include <memory>

namespace wg {

base::Error sysError(const std::string& what, int code) {
  return base::Error(std::make_shared<SysErrorNode>(what + ": " + std::strerror(code), code));
}

std::optional<int> sysErrorCode(const base::Error& err) {
  if (auto* node = base::as<SysErrorNode>(err)) return node->code();
  return std::nullopt;
}

}  // namespace wg
