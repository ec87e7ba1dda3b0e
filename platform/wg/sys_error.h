// Errors that carry a POSIX error number, which the text interface answers as "errno=-N".
#pragma once

#include <optional>
#include <string>

#include "base/error.h"

namespace wg {

class SysErrorNode final : public base::ErrorNode {
 public:
  SysErrorNode(std::string message, int code) : msg_(std::move(message)), code_(code) {}
  std::string message() const override { return msg_; }
  int code() const { return code_; }

 private:
  std::string msg_;
  int code_;
};

// "what: <strerror(code)>" carrying code.
base::Error sysError(const std::string& what, int code);
// The first error number in the chain.
std::optional<int> sysErrorCode(const base::Error& err);

}  // namespace wg
