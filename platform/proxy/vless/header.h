// The VLESS headers: the request a client sends before its payload and the
// response a server sends before its own. Parsing is strict: every field is
// checked, and a header cut short is an error.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/proxy/outbound.h"
#include "platform/proxy/vless/uuid.h"

namespace tessaline::proxy::vless {

inline constexpr uint8_t kVersion = 0;
inline constexpr uint8_t kCommandTcp = 1;
inline constexpr uint8_t kCommandUdp = 2;
inline constexpr uint8_t kCommandMux = 3;
inline constexpr std::string_view kFlowVision = "xtls-rprx-vision";

struct Request {
  Uuid user{};
  std::string flow;  // the addons' field 1; empty for none
  uint8_t command = kCommandTcp;
  Target target;
};

// Fills the whole span or fails; an end of the input first is an error.
using ReadExact = std::function<base::Error(std::span<uint8_t>)>;

// The addons message: field 1 the flow, field 2 a seed (read and dropped).
std::vector<uint8_t> encodeAddons(const std::string& flow);
base::Result<std::string> decodeAddons(std::span<const uint8_t> bytes);

base::Result<std::vector<uint8_t>> encodeRequest(const Request& r);
base::Result<Request> readRequest(const ReadExact& read);

// Version 0 and empty addons.
std::vector<uint8_t> encodeResponse();
// The response's addons are read and must be well formed; the flow they
// may carry is not used.
base::Error readResponse(const ReadExact& read);

// Reading from bytes in memory; used tells how many a header took.
base::Result<Request> decodeRequest(std::span<const uint8_t> bytes, size_t& used);

}  // namespace tessaline::proxy::vless
