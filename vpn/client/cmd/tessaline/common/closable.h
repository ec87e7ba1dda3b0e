// Anything a teardown closes: a barrier, a router, a bridge.
#pragma once

#include <memory>

#include "base/error.h"

namespace tessaline {

struct closable {
  virtual ~closable() = default;
  virtual base::Error Close() = 0;
};
using closablePtr = std::shared_ptr<closable>;

}  // namespace tessaline
