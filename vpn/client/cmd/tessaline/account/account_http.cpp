/*
 * Finds a header by scanning the list in order; a header present with an empty value reads the
 * same as an absent one.
 */
#include "vpn/client/cmd/tessaline/account/account_http.h"

#include "base/strings.h"

namespace tessaline {

std::string headerValue(const httpHeaders& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (base::equalFoldASCII(key, name)) return value;
  }
  return {};
}

}  // namespace tessaline
