// A proxied TCP connection over a fresh QUIC stream: the request naming the
// target, the server's answer, then payload both ways.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/proxy/stream.h"

namespace tessaline::proxy::hysteria2 {

// "host:port" with an IPv6 host in brackets.
std::string joinHostPort(const std::string& host, uint16_t port);

// Sends the request on s and waits for the answer; returns what came behind
// the answer, the payload's first bytes.
base::Result<std::vector<uint8_t>> requestTCP(Stream& s, const std::string& address);

// s, whose reads give rest first.
std::unique_ptr<Stream> withPrefix(std::unique_ptr<Stream> s, std::vector<uint8_t> rest);

}  // namespace tessaline::proxy::hysteria2
