#include "vpn/client/cmd/tessaline/common/luid.h"

namespace tessaline {

void formatValue(std::string& out, interfaceLUID luid, const base::FormatSpec& spec) {
  base::formatValue(out, luid.value(), spec);
}

}  // namespace tessaline
