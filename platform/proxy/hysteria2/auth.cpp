/*
 * Builds the request that logs a connection in and judges the answer. readAuthHeader takes the
 * headers one at a time and gathers status and UDP permission in an authAnswer, which authResult
 * turns into success or an error.
 */
#include "platform/proxy/hysteria2/auth.h"

#include <sodium.h>

#include "base/format.h"
#include "base/strings.h"

namespace tessaline::proxy::hysteria2 {
namespace {

std::string randomPadding() {
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // The upper bound is exclusive, so the length runs from 256 to 2047.
  std::string s(256 + randombytes_uniform(1792), '\0');
  for (char& c : s) c = alphabet[randombytes_uniform(sizeof(alphabet) - 1)];
  return s;
}

}  // namespace

headerList authRequestHeaders(const std::string& auth) {
  return {{":method", "POST"},
          {":scheme", "https"},
          {":authority", "hysteria"},
          {":path", "/auth"},
          {"hysteria-auth", auth},
          {"hysteria-cc-rx", "0"},
          {"hysteria-padding", randomPadding()}};
}

void readAuthHeader(authAnswer& a, std::string_view name, std::string_view value) {
  if (name == ":status") {
    int status = 0;
    for (char c : value) {
      // Stops before int can overflow: for 12345 status is 1234 when the 5 arrives, and a.status
      // stays as it was.
      if (c < '0' || c > '9' || status > 999) return;
      status = status * 10 + (c - '0');
    }
    a.status = status;
  } else if (base::toLowerASCII(name) == "hysteria-udp") {
    a.udp = base::toLowerASCII(value) == "true";
  }
}

base::Error authResult(const authAnswer& a) {
  if (a.status == authSuccessStatus) return {};
  if (a.status == 0) return base::newError("authentication failed: the answer has no status");
  return base::errorf("authentication failed: the server answered status %d", a.status);
}

}  // namespace tessaline::proxy::hysteria2
