// The node's reading of what a client sends: how a bidirectional stream
// opens, the TCP request gathered across its chunks, the target it names and
// the authentication request's verdict. Apart from the connection, so that a
// fuzzer reaches it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace hy2node {

using bytes = std::vector<uint8_t>;

enum class streamKind { undecided, tcp, http };
// HTTP/3 requests begin with a frame type, proxied TCP with 0x401; undecided
// while the first varint is incomplete and the stream goes on.
streamKind classifyStream(std::span<const uint8_t> head, bool fin);

struct tcpRequestProgress {
  bool done = false;
  bool bad = false;
  std::string target;  // "host:port"
  size_t used = 0;     // the request's bytes
  bytes payload;       // what followed the request
};
// Appends a chunk to head; once the request is complete (or bad), head is
// emptied and the result says what it held.
tcpRequestProgress feedTCPRequest(bytes& head, std::span<const uint8_t> chunk);

// "host:port" or "[v6]:port".
bool splitTarget(const std::string& text, std::string& host, std::string& port);

struct httpRequest {
  std::string method, path, authority, auth;
};
void addHeader(httpRequest& r, std::string_view name, std::string_view value);
// Only the right password on the authentication request.
bool authorized(const httpRequest& r, const std::string& password);

}  // namespace hy2node
