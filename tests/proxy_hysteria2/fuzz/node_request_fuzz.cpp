// libFuzzer target: arbitrary client bytes into the node's reading of them,
// a bidirectional stream's opening and TCP request gathered across chunks,
// the target it names, and the authentication request over HTTP/3 as the
// library hands its headers to the node. The first byte picks the path; each
// input stands alone.
#include <nghttp3/nghttp3.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "platform/proxy/hysteria2/wire.h"
#include "testbed/hysteria2-node/request.h"

using namespace hy2node;
namespace h2 = tessaline::proxy::hysteria2;

namespace {

constexpr char password[] = "fuzz-password";

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// Chunks cut by a length byte each, fed as the node feeds a stream: the
// verdict must not depend on how the bytes were cut.
void tcpStream(std::span<const uint8_t> in) {
  bytes all, head;
  bool tcp = false;
  while (!in.empty()) {
    size_t n = std::min<size_t>(in[0], in.size() - 1);
    auto chunk = in.subspan(1, n);
    in = in.subspan(1 + n);
    bool fin = in.empty();
    all.insert(all.end(), chunk.begin(), chunk.end());
    if (!tcp) {
      head.insert(head.end(), chunk.begin(), chunk.end());
      streamKind kind = classifyStream(head, fin);
      if (kind == streamKind::undecided) continue;
      if (kind == streamKind::http) return;
      tcp = true;
      chunk = {};  // already in head
    }
    auto got = feedTCPRequest(head, chunk);
    if (!got.done && !got.bad) {
      check(h2::parseTCPRequest(all).needMore());
      continue;
    }
    check(head.empty());
    auto whole = h2::parseTCPRequest(all);
    check(got.bad == !whole.value);
    if (got.bad) return;
    check(got.target == whole.value->address && got.used == whole.used);
    check(got.target.size() <= h2::maxAddressLength);
    check(got.payload.size() == all.size() - got.used &&
          std::equal(got.payload.begin(), got.payload.end(), all.begin() + got.used));
    std::string host, port;
    if (splitTarget(got.target, host, port))
      check(!host.empty() && !port.empty() && port.find(':') == std::string::npos);
    return;
  }
}

struct h3Peer {
  httpRequest request;
  bool ended = false;
  bool authed = false;
};

h3Peer* peer(void* user) {
  return static_cast<h3Peer*>(user);
}

int beginHeaders(nghttp3_conn*, int64_t, void* user, void*) {
  peer(user)->request = {};
  return 0;
}

int recvHeader(nghttp3_conn*, int64_t, int32_t, nghttp3_rcbuf* name, nghttp3_rcbuf* value, uint8_t,
               void* user, void*) {
  nghttp3_vec n = nghttp3_rcbuf_get_buf(name);
  nghttp3_vec v = nghttp3_rcbuf_get_buf(value);
  addHeader(peer(user)->request, {reinterpret_cast<const char*>(n.base), n.len},
            {reinterpret_cast<const char*>(v.base), v.len});
  return 0;
}

int endStream(nghttp3_conn*, int64_t, void* user, void*) {
  h3Peer* p = peer(user);
  p->ended = true;
  p->authed = authorized(p->request, password);
  if (p->authed) check(p->request.auth == password && p->request.path == "/auth");
  return 0;
}

// Chunks tagged with the stream they go to: the request stream, the client's
// control stream or its QPACK encoder stream, so the dynamic table is reached.
void h3Request(std::span<const uint8_t> in) {
  nghttp3_callbacks cb{};
  cb.begin_headers = beginHeaders;
  cb.recv_header = recvHeader;
  cb.end_stream = endStream;
  nghttp3_settings settings;
  nghttp3_settings_default(&settings);
  settings.qpack_max_dtable_capacity = 4096;
  settings.qpack_blocked_streams = 16;
  h3Peer p;
  nghttp3_conn* h3 = nullptr;
  if (nghttp3_conn_server_new(&h3, &cb, &settings, nghttp3_mem_default(), &p) != 0) return;
  nghttp3_conn_set_max_client_streams_bidi(h3, 100);
  const int64_t streams[] = {0, 2, 6};
  while (in.size() >= 2) {
    int64_t id = streams[in[0] % 3];
    bool fin = id == 0 && (in[0] & 0x80) != 0;
    size_t n = std::min<size_t>(in[1], in.size() - 2);
    auto chunk = in.subspan(2, n);
    in = in.subspan(2 + n);
    if (nghttp3_conn_read_stream(h3, id, chunk.data(), chunk.size(), fin ? 1 : 0) < 0) break;
    if (fin) break;
  }
  nghttp3_conn_del(h3);
}

void target(std::span<const uint8_t> in) {
  std::string text(in.begin(), in.end()), host, port;
  if (!splitTarget(text, host, port)) return;
  check(!host.empty() && !port.empty() && host.size() + port.size() < text.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      tcpStream(in);
      break;
    case 1:
      h3Request(in);
      break;
    default:
      target(in);
      break;
  }
  return 0;
}
