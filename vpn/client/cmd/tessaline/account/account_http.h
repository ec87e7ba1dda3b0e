// The one HTTP exchange the account calls need, as a replaceable slot: the
// calls are written against httpTransport so their mapping of answers can be
// tested with fakes, and bound to the shared control-plane client for real.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tessaline {

using httpHeaders = std::vector<std::pair<std::string, std::string>>;

// First value of the header, names compared without regard to case; empty
// when absent.
std::string headerValue(const httpHeaders& headers, std::string_view name);

struct httpTransportRequest {
  std::string method;
  std::string url;
  httpHeaders headers;
  std::optional<std::string> body;
  // Overall limit of the exchange, body included.
  std::chrono::milliseconds timeout{10000};
  // Ends the exchange at once when done; null for none.
  base::ContextPtr ctx;
  // The transport reads at most this many body bytes and stops there.
  size_t maxBody = 4096;
  // When set, the answer's body streams into it as it arrives and is not
  // kept; an error it returns ends the exchange as a read error.
  std::function<base::Error(std::string_view chunk)> bodySink;
  // When set, the request body is uploadLength bytes drawn from it as the
  // connection takes them (it fills at most room bytes and says how many);
  // body is then not looked at.
  std::function<size_t(char* buffer, size_t room)> uploadSource;
  int64_t uploadLength = 0;
};

struct httpTransportResponse {
  int status = 0;
  httpHeaders headers;
  std::string body;
  // A failure while reading the body; body holds what was read before it.
  base::Error readError;
  // When the final answer's header block was complete.
  std::chrono::steady_clock::time_point headersAt{};
  // Body bytes taken, also those a sink took.
  int64_t bodyBytes = 0;
};

// (certificate pin, request) -> answer, or the error of getting none. A
// redirect answer is returned as an answer, never followed.
using httpTransport = std::function<base::Result<httpTransportResponse>(
    const std::string& pin, const httpTransportRequest& request)>;

// The transport of the shared control-plane client.
httpTransport controlPlaneTransport();

}  // namespace tessaline
