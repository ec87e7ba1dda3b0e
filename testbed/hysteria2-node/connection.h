// One client's QUIC connection at the node, and what runs inside it: the
// HTTP/3 side, proxied TCP streams and UDP sessions.
#pragma once

#include <gnutls/gnutls.h>
#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/proxy/hysteria2/wire.h"
#include "testbed/hysteria2-node/request.h"

namespace hy2node {

inline ngtcp2_tstamp timestamp() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

struct sockAddr {
  sockaddr_storage ss{};
  socklen_t len = 0;
};

// A client-opened bidirectional stream that is not HTTP/3: first its kind is
// unknown, then it is a TCP request with the target's socket.
struct rawStream {
  int64_t id = -1;
  bool classified = false;
  bool requestDone = false;
  bytes head;  // before the request is complete
  int fd = -1;
  bool connecting = false;
  bool answered = false;
  bool targetEof = false;
  // Toward the client: kept until acknowledged, the library points into it.
  std::deque<bytes> chunks;
  uint64_t chunksBase = 0, written = 0, sent = 0, acked = 0;
  bool finQueued = false, finSent = false, blocked = false, gone = false;
  // Toward the target.
  bytes toTarget;
  size_t toTargetAt = 0;
  bool clientFin = false, shutWr = false;

  bool pending() const { return !gone && !blocked && (sent < written || (finQueued && !finSent)); }
  void closeTarget() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  ~rawStream() { closeTarget(); }
};

struct udpSession {
  int fd = -1;
  uint16_t nextPacket = 0;
  std::chrono::steady_clock::time_point last;
  ~udpSession() {
    if (fd >= 0) ::close(fd);
  }
};

class server;

struct connection {
  server* srv = nullptr;
  ngtcp2_conn* q = nullptr;
  nghttp3_conn* h3 = nullptr;
  gnutls_session_t tls = nullptr;
  ngtcp2_crypto_conn_ref ref{};
  ngtcp2_path_storage path{};
  sockAddr peer;
  std::vector<std::string> cids;
  bool authed = false;
  bool dead = false;
  std::map<int64_t, std::unique_ptr<rawStream>> streams;
  std::set<int64_t> http;  // bidirectional streams that HTTP/3 owns
  std::map<int64_t, httpRequest> requests;
  std::map<uint32_t, std::unique_ptr<udpSession>> sessions;
  tessaline::proxy::hysteria2::udpReassembler reassembly;
  std::deque<bytes> datagramsOut;
  uint64_t relayed = 0;
  int64_t lastServed = -1;

  ~connection() {
    if (h3) nghttp3_conn_del(h3);
    if (q) ngtcp2_conn_del(q);
    if (tls) gnutls_deinit(tls);
  }
  void consumed(int64_t id, size_t n) {
    ngtcp2_conn_extend_max_stream_offset(q, id, n);
    ngtcp2_conn_extend_max_offset(q, n);
  }
  rawStream* raw(int64_t id) {
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : it->second.get();
  }
};

}  // namespace hy2node
