// The connection's callbacks: HTTP/3 with the authentication handler, TCP
// requests dialled out, UDP messages relayed through one socket per session.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "testbed/hysteria2-node/server.h"

namespace hy2node {
namespace h2 = tessaline::proxy::hysteria2;
namespace {

// Bytes a target may have outstanding towards the client (2 MiB): targetEvents stops asking for
// POLLIN once written - acked reaches it. A read that starts just under the limit can still add a
// full readChunk on top.
constexpr uint64_t sendWindow = 2 << 20;
constexpr size_t readChunk = 64 * 1024;
constexpr size_t datagramOverhead = 64;
constexpr size_t maxQueuedDatagrams = 1024;
constexpr auto sessionIdle = std::chrono::seconds(60);

// Both libraries hand back the pointer they were created with, so it must be the connection
// itself, at an address that stays put. startHttp3 passes &c for nghttp3.
connection* self(void* user) {
  return static_cast<connection*>(user);
}

// Takes the first address getaddrinfo offers. AI_NUMERICSERV makes a service name such as "http"
// fail, so the port has to be a number. On false, out is untouched.
bool resolve(const std::string& target, int socktype, sockAddr& out) {
  std::string host, port;
  if (!splitTarget(target, host, port)) return false;
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICSERV;
  hints.ai_socktype = socktype;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0 || res == nullptr) return false;
  std::memcpy(&out.ss, res->ai_addr, res->ai_addrlen);
  out.len = res->ai_addrlen;
  freeaddrinfo(res);
  return true;
}

std::string addressText(const sockaddr_storage& ss) {
  char ip[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
    inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
  }
  const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
  // The session sockets are AF_INET6, so a reply from an IPv4 peer arrives as a mapped address.
  // Printing its last four bytes gives the client plain dotted form without brackets.
  if (IN6_IS_ADDR_V4MAPPED(&a.sin6_addr)) {
    inet_ntop(AF_INET, &a.sin6_addr.s6_addr[12], ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(a.sin6_port));
  }
  inet_ntop(AF_INET6, &a.sin6_addr, ip, sizeof ip);
  return "[" + std::string(ip) + "]:" + std::to_string(ntohs(a.sin6_port));
}

// An IPv4 target as a mapped address, for the one dual-stack session socket.
sockAddr toV6(const sockAddr& a) {
  if (a.ss.ss_family != AF_INET) return a;
  const auto& v4 = reinterpret_cast<const sockaddr_in&>(a.ss);
  sockAddr out;
  auto& v6 = reinterpret_cast<sockaddr_in6&>(out.ss);
  v6.sin6_family = AF_INET6;
  // Copied without conversion, since both fields are in network byte order.
  v6.sin6_port = v4.sin_port;
  v6.sin6_addr.s6_addr[10] = 0xff;
  v6.sin6_addr.s6_addr[11] = 0xff;
  std::memcpy(&v6.sin6_addr.s6_addr[12], &v4.sin_addr, 4);
  out.len = sizeof v6;
  return out;
}

bytes padding() {
  // The length is 0 to 63 bytes, the bound being exclusive.
  bytes p(randombytes_uniform(64));
  // No padding at all is an answer too; an empty vector has no buffer.
  if (!p.empty()) randombytes_buf(p.data(), p.size());
  return p;
}

// Appends data for the client. written counts all bytes ever queued on the stream, so it compares
// directly with the stream offset in acked. The size is read before the move empties data. A chunk
// stays in the deque until ackedStreamData drops it, because ngtcp2 may need the same bytes for a
// retransmission.
void queue(rawStream& s, bytes data) {
  s.written += data.size();
  s.chunks.push_back(std::move(data));
}

// Queues the response to the TCP request. Setting answered lets targetEvents poll the target for
// reading, so its bytes can't get ahead of the response. A non-zero status also ends the stream
// after the message and drops the target.
void answer(rawStream& s, uint8_t status, const std::string& message) {
  bytes p = padding();
  queue(s, h2::encodeTCPResponse({status, message}, p));
  s.answered = true;
  if (status != 0) {
    s.finQueued = true;
    s.closeTarget();
  }
}

// Abandons both directions with error code 0. The entry stays in c.streams, marked gone, so that
// late data is still recognised as this stream's; streamClose erases it.
void resetStream(connection& c, rawStream& s) {
  s.closeTarget();
  s.gone = true;
  ngtcp2_conn_shutdown_stream(c.q, s.id, 0);
}

bool refused(const nodeOptions& o, const std::string& target) {
  return o.refuseAll || std::find(o.refuse.begin(), o.refuse.end(), target) != o.refuse.end();
}

// Sends what the client has delivered until the buffer is empty or the socket is full. With 10
// bytes waiting and 6 taken, toTargetAt becomes 6 and the other 4 wait for the POLLOUT that
// targetEvents then requests. While the connect is pending nothing is sent and the buffer just
// grows.
void flushTarget(connection& c, rawStream& s) {
  while (s.fd >= 0 && !s.connecting && s.toTargetAt < s.toTarget.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error for this stream instead of a
    // SIGPIPE for the whole process.
    ssize_t n = send(s.fd, s.toTarget.data() + s.toTargetAt, s.toTarget.size() - s.toTargetAt,
                     MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK) resetStream(c, s);
      return;
    }
    s.toTargetAt += static_cast<size_t>(n);
    c.relayed += static_cast<uint64_t>(n);
    // Counted as consumed once the target's socket has taken the bytes, not when they arrive from
    // the client.
    c.consumed(s.id, static_cast<size_t>(n));
  }
  if (s.toTargetAt == s.toTarget.size()) {
    s.toTarget.clear();
    s.toTargetAt = 0;
  }
  // The client's end of stream is passed on after its last byte has been sent; shutting down
  // earlier would cut off what is still buffered. The other direction stays open, and shutWr keeps
  // this to one call.
  if (s.fd >= 0 && !s.connecting && s.toTarget.empty() && s.clientFin && !s.shutWr) {
    shutdown(s.fd, SHUT_WR);
    s.shutWr = true;
  }
}

// Leaves the stream either answered or connecting. A pending connect gets its answer later from
// serviceTarget; each failure here is answered with status 1 and a text. The refusal check comes
// first, so a refused name is not looked up.
void dial(connection& c, rawStream& s, const std::string& target) {
  const nodeOptions& o = c.srv->options();
  if (refused(o, target)) return answer(s, 1, "refused by the node");
  sockAddr to;
  if (!resolve(target, SOCK_STREAM, to)) return answer(s, 1, "cannot resolve " + target);
  s.fd = socket(to.ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s.fd < 0) return answer(s, 1, std::strerror(errno));
  if (connect(s.fd, reinterpret_cast<const sockaddr*>(&to.ss), to.len) == 0)
    return answer(s, 0, "");
  if (errno == EINPROGRESS) {
    s.connecting = true;
    return;
  }
  answer(s, 1, std::strerror(errno));
}

// The request first; what follows it in the same bytes is payload.
void tcpData(connection& c, rawStream& s, const uint8_t* data, size_t len, bool fin) {
  if (fin) s.clientFin = true;
  if (s.requestDone) {
    s.toTarget.insert(s.toTarget.end(), data, data + len);
    return flushTarget(c, s);
  }
  // An incomplete request waits in s.head for more data. Authentication is checked once the
  // request is complete or bad, and without it the stream is reset with no response.
  auto req = feedTCPRequest(s.head, {data, len});
  if (!req.done && !req.bad) return;
  if (req.bad || !c.authed) return resetStream(c, s);
  s.requestDone = true;
  // The request's own bytes count as consumed here; the payload behind them is counted by
  // flushTarget as the target takes it.
  c.consumed(s.id, req.used);
  s.toTarget = std::move(req.payload);
  dial(c, s, req.target);
  // Matters when connect succeeded at once. If it is still pending, the payload stays in toTarget
  // until serviceTarget flushes it.
  flushTarget(c, s);
}

int h3Read(connection& c, int64_t id, const uint8_t* data, size_t len, bool fin) {
  if (c.h3 == nullptr) return NGTCP2_ERR_CALLBACK_FAILURE;
  nghttp3_ssize n = nghttp3_conn_read_stream(c.h3, id, data, len, fin ? 1 : 0);
  if (n < 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  // nghttp3's return value leaves out the body bytes it passes to the application; h3Data and
  // h3Deferred account for those.
  c.consumed(id, static_cast<size_t>(n));
  return 0;
}

// Routes stream bytes. Unidirectional streams and those already in http go to nghttp3; a new
// bidirectional stream is held as raw until classifyStream can tell a TCP request from HTTP/3.
// Held bytes are then replayed in full to whichever side takes the stream.
int recvStreamData(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* data,
                   size_t len, void* user, void*) {
  auto* c = self(user);
  bool fin = (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0;
  if (!ngtcp2_is_bidi_stream(id) || c->http.count(id)) return h3Read(*c, id, data, len, fin);
  auto& slot = c->streams[id];
  if (!slot) {
    slot = std::make_unique<rawStream>();
    slot->id = id;
  }
  rawStream& s = *slot;
  // Data for an abandoned stream is discarded but still counted as consumed, so it doesn't use up
  // the client's credit for good.
  if (s.gone) {
    c->consumed(id, len);
    return 0;
  }
  if (!s.classified) {
    s.head.insert(s.head.end(), data, data + len);
    streamKind kind = classifyStream(s.head, fin);
    if (kind == streamKind::undecided) return 0;
    if (kind == streamKind::tcp) {
      s.classified = true;
      bytes head = std::move(s.head);
      // tcpData collects the request in s.head again, so it must start empty or the bytes would be
      // parsed twice.
      s.head.clear();
      tcpData(*c, s, head.data(), head.size(), fin);
      return 0;
    }
    // Moved out before the erase, which destroys s and everything in it. The id goes into http so
    // that later data takes the branch at the top.
    bytes head = std::move(s.head);
    c->streams.erase(id);
    c->http.insert(id);
    return h3Read(*c, id, head.data(), head.size(), fin);
  }
  tcpData(*c, s, data, len, fin);
  return 0;
}

int ackedStreamData(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* user, void*) {
  auto* c = self(user);
  if (rawStream* s = c->raw(id)) {
    s->acked = std::max(s->acked, offset + len);
    // A chunk is freed when its last byte is acknowledged. With chunks of 100 and 50 bytes and
    // acked at 120, the first goes and chunksBase becomes 100; the second ends at 150 and stays.
    while (!s->chunks.empty() && s->chunksBase + s->chunks.front().size() <= s->acked) {
      s->chunksBase += s->chunks.front().size();
      s->chunks.pop_front();
    }
    return 0;
  }
  // nghttp3 wants the number of newly acknowledged bytes, not the offset.
  if (c->h3 && nghttp3_conn_add_ack_offset(c->h3, id, len) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  return 0;
}

int streamClose(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t code, void* user, void*) {
  auto* c = self(user);
  if (c->streams.erase(id)) return 0;
  c->http.erase(id);
  c->requests.erase(id);
  if (c->h3 == nullptr) return 0;
  // Without this flag code carries no application error, so nghttp3 is told of a normal close.
  if (!(flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)) code = NGHTTP3_H3_NO_ERROR;
  int rv = nghttp3_conn_close_stream(c->h3, id, code);
  if (rv != 0 && rv != NGHTTP3_ERR_STREAM_NOT_FOUND) return NGTCP2_ERR_CALLBACK_FAILURE;
  return 0;
}

int streamReset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t, void* user, void*) {
  auto* c = self(user);
  if (rawStream* s = c->raw(id)) {
    resetStream(*c, *s);
    return 0;
  }
  if (c->h3 && nghttp3_conn_shutdown_stream_read(c->h3, id) != 0)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  return 0;
}

// The client has granted more send credit, so the stream may be written again.
int extendStreamData(ngtcp2_conn*, int64_t id, uint64_t, void* user, void*) {
  auto* c = self(user);
  if (rawStream* s = c->raw(id)) {
    s->blocked = false;
    return 0;
  }
  if (c->h3 && nghttp3_conn_unblock_stream(c->h3, id) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  return 0;
}

int extendRemoteBidi(ngtcp2_conn*, uint64_t max, void* user) {
  auto* c = self(user);
  if (c->h3) nghttp3_conn_set_max_client_streams_bidi(c->h3, max);
  return 0;
}

// The order matters: the reset token is derived from the ID, so its bytes and length must be set
// first. addCid then maps the ID to this connection.
int newConnectionId(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t len, void* user) {
  randombytes_buf(cid->data, len);
  cid->datalen = len;
  auto* c = self(user);
  c->srv->resetToken(token, *cid);
  c->srv->addCid(c, *cid);
  return 0;
}

int removeConnectionId(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
  self(user)->srv->removeCid(*cid);
  return 0;
}

void randomBytes(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) {
  randombytes_buf(dest, len);
}

// c.h3 is null until this point, which is why the stream callbacks test it.
int handshakeCompleted(ngtcp2_conn*, void* user) {
  return startHttp3(*self(user));
}

// --- UDP ---

udpSession* session(connection& c, uint32_t id) {
  auto& slot = c.sessions[id];
  if (!slot) {
    slot = std::make_unique<udpSession>();
    slot->fd = socket(AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int off = 0;
    setsockopt(slot->fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  slot->last = std::chrono::steady_clock::now();
  return slot.get();
}

// Drops what it can't use and still returns 0, because an error from a callback would fail the
// whole connection. Fragments wait in reassembly until the message is whole. The target is
// resolved before session() is called, so an unresolvable one opens no socket.
int recvDatagram(ngtcp2_conn*, uint32_t, const uint8_t* data, size_t len, void* user) {
  auto* c = self(user);
  if (!c->authed) return 0;
  auto msg = h2::parseUDPMessage({data, len});
  if (!msg) return 0;
  auto whole = c->reassembly.add(std::move(*msg));
  if (!whole) return 0;
  sockAddr to;
  if (!resolve(whole->address, SOCK_DGRAM, to)) return 0;
  udpSession* u = session(*c, whole->sessionId);
  sockAddr to6 = toV6(to);
  sendto(u->fd, whole->payload.data(), whole->payload.size(), MSG_DONTWAIT,
         reinterpret_cast<const sockaddr*>(&to6.ss), to6.len);
  c->relayed += whole->payload.size();
  return 0;
}

// --- HTTP/3 ---

int h3BeginHeaders(nghttp3_conn*, int64_t id, void* user, void*) {
  self(user)->requests[id] = {};
  return 0;
}

int h3Header(nghttp3_conn*, int64_t id, int32_t, nghttp3_rcbuf* name, nghttp3_rcbuf* value, uint8_t,
             void* user, void*) {
  auto& r = self(user)->requests[id];
  nghttp3_vec n = nghttp3_rcbuf_get_buf(name);
  nghttp3_vec v = nghttp3_rcbuf_get_buf(value);
  addHeader(r, {reinterpret_cast<const char*>(n.base), n.len},
            {reinterpret_cast<const char*>(v.base), v.len});
  return 0;
}

// Borrows both pointers, so value must outlive the submit call; that is why h3EndStream keeps its
// values in named strings. With no flags set, nghttp3 makes its own copies on submit.
nghttp3_nv header(const char* name, const std::string& value) {
  return {reinterpret_cast<uint8_t*>(const_cast<char*>(name)),
          reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), std::strlen(name),
          value.size(), NGHTTP3_NV_FLAG_NONE};
}

// Only the right password on the authentication request succeeds; anything
// else is an ordinary web server's 404.
int h3EndStream(nghttp3_conn* h3, int64_t id, void* user, void*) {
  auto* c = self(user);
  const nodeOptions& o = c->srv->options();
  const httpRequest& r = c->requests[id];
  bool ok = authorized(r, o.password);
  std::string pad(16 + randombytes_uniform(64), 'x');
  std::vector<nghttp3_nv> nva;
  std::string status = ok ? "233" : "404", udp = "true", rx = "auto", zero = "0";
  nva.push_back(header(":status", status));
  if (ok) {
    nva.push_back(header("hysteria-udp", udp));
    nva.push_back(header("hysteria-cc-rx", rx));
    nva.push_back(header("hysteria-padding", pad));
    // Holds for the whole connection: tcpData and recvDatagram check it, and a later failed
    // request doesn't clear it.
    c->authed = true;
  } else {
    nva.push_back(header("content-length", zero));
  }
  // A null data reader means a response without a body, so the stream ends after the headers.
  if (nghttp3_conn_submit_response(h3, id, nva.data(), nva.size(), nullptr) != 0)
    return NGHTTP3_ERR_CALLBACK_FAILURE;
  return 0;
}

// Request bodies are ignored, but their bytes must still be counted as consumed, since h3Read's
// count leaves them out.
int h3Data(nghttp3_conn*, int64_t id, const uint8_t*, size_t len, void* user, void*) {
  self(user)->consumed(id, len);
  return 0;
}

int h3Deferred(nghttp3_conn*, int64_t id, size_t len, void* user, void*) {
  self(user)->consumed(id, len);
  return 0;
}

// nghttp3 decides and ngtcp2 acts: shutting down the read side sends STOP_SENDING, and
// h3ResetStream's write side sends RESET_STREAM.
int h3StopSending(nghttp3_conn*, int64_t id, uint64_t code, void* user, void*) {
  ngtcp2_conn_shutdown_stream_read(self(user)->q, id, code);
  return 0;
}

int h3ResetStream(nghttp3_conn*, int64_t id, uint64_t code, void* user, void*) {
  ngtcp2_conn_shutdown_stream_write(self(user)->q, id, code);
  return 0;
}

}  // namespace

void setCallbacks(ngtcp2_callbacks& cb) {
  cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = randomBytes;
  cb.get_new_connection_id = newConnectionId;
  cb.remove_connection_id = removeConnectionId;
  cb.handshake_completed = handshakeCompleted;
  cb.recv_stream_data = recvStreamData;
  cb.acked_stream_data_offset = ackedStreamData;
  cb.stream_close = streamClose;
  cb.stream_reset = streamReset;
  cb.extend_max_stream_data = extendStreamData;
  cb.extend_max_remote_streams_bidi = extendRemoteBidi;
  cb.recv_datagram = recvDatagram;
}

// Creates the HTTP/3 side and opens the three unidirectional streams it needs: control, QPACK
// encoder and QPACK decoder. If the client's limits don't allow all three, the error is returned
// through handshakeCompleted and fails the connection.
int startHttp3(connection& c) {
  nghttp3_callbacks cb{};
  cb.begin_headers = h3BeginHeaders;
  cb.recv_header = h3Header;
  cb.end_stream = h3EndStream;
  cb.recv_data = h3Data;
  cb.deferred_consume = h3Deferred;
  cb.stop_sending = h3StopSending;
  cb.reset_stream = h3ResetStream;
  nghttp3_settings settings;
  nghttp3_settings_default(&settings);
  if (nghttp3_conn_server_new(&c.h3, &cb, &settings, nghttp3_mem_default(), &c) != 0)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  nghttp3_conn_set_max_client_streams_bidi(c.h3, 1000);
  int64_t control = -1, encoder = -1, decoder = -1;
  if (ngtcp2_conn_open_uni_stream(c.q, &control, nullptr) != 0 ||
      ngtcp2_conn_open_uni_stream(c.q, &encoder, nullptr) != 0 ||
      ngtcp2_conn_open_uni_stream(c.q, &decoder, nullptr) != 0 ||
      nghttp3_conn_bind_control_stream(c.h3, control) != 0 ||
      nghttp3_conn_bind_qpack_streams(c.h3, encoder, decoder) != 0)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  return 0;
}

// What to poll the target for. A pending connect reports its end as POLLOUT. Reading pauses on a
// full window: with written at 3,000,000 and acked at 900,000 the difference of 2,100,000 exceeds
// 2,097,152, so POLLIN is left out until more is acknowledged.
short targetEvents(const rawStream& s) {
  if (s.fd < 0) return 0;
  if (s.connecting) return POLLOUT;
  short ev = 0;
  if (s.answered && !s.targetEof && s.written - s.acked < sendWindow) ev |= POLLIN;
  if (s.toTargetAt < s.toTarget.size()) ev |= POLLOUT;
  return ev;
}

void serviceTarget(connection& c, rawStream& s, short revents) {
  if (s.connecting) {
    int err = 0;
    socklen_t len = sizeof err;
    // POLLOUT alone doesn't tell success from failure; SO_ERROR holds the result of the connect.
    // connecting is cleared first because flushTarget sends nothing while it is set.
    getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len);
    s.connecting = false;
    if (err != 0) return answer(s, 1, std::strerror(err));
    answer(s, 0, "");
    return flushTarget(c, s);
  }
  if (revents & POLLOUT) flushTarget(c, s);
  // flushTarget may just have reset the stream, so fd is tested again. POLLHUP and POLLERR also
  // lead to recv, which returns remaining data, the end or the error.
  if (s.fd < 0 || !(revents & (POLLIN | POLLHUP | POLLERR))) return;
  bytes buf(readChunk);
  ssize_t n = recv(s.fd, buf.data(), buf.size(), MSG_DONTWAIT);
  if (n > 0) {
    buf.resize(static_cast<size_t>(n));
    c.relayed += static_cast<uint64_t>(n);
    queue(s, std::move(buf));
  } else if (n == 0) {
    // The target has finished: polling for input stops and the client's stream ends after the
    // queued chunks. Client data can still flow to the target.
    s.targetEof = true;
    s.finQueued = true;
  } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
    resetStream(c, s);
  }
}

// Relays one datagram per call. An empty one is passed on too, as only a negative result returns
// early.
void serviceSession(connection& c, uint32_t id, udpSession& u) {
  std::array<uint8_t, 65536> buf;
  sockAddr from;
  from.len = sizeof from.ss;
  ssize_t n = recvfrom(u.fd, buf.data(), buf.size(), MSG_DONTWAIT,
                       reinterpret_cast<sockaddr*>(&from.ss), &from.len);
  if (n < 0) return;
  u.last = std::chrono::steady_clock::now();
  h2::udpMessage msg;
  msg.sessionId = id;
  msg.packetId = u.nextPacket++;
  msg.address = addressText(from.ss);
  msg.payload.assign(buf.begin(), buf.begin() + n);
  c.relayed += static_cast<uint64_t>(n);
  // A maxPacket of 1200 would leave 1136 bytes for each part. All parts share msg's packetId,
  // which ties them together for reassembly.
  auto parts = h2::fragmentUDPMessage(msg, c.srv->maxPacket(c) - datagramOverhead);
  if (!parts) return;
  for (const auto& p : *parts)
    if (c.datagramsOut.size() < maxQueuedDatagrams)
      c.datagramsOut.push_back(h2::encodeUDPMessage(p));
}

void expireSessions(connection& c) {
  auto now = std::chrono::steady_clock::now();
  // erase returns the next iterator, so the loop advances either way. A session idle for exactly
  // 60 seconds is kept.
  for (auto it = c.sessions.begin(); it != c.sessions.end();)
    it = now - it->second->last > sessionIdle ? c.sessions.erase(it) : std::next(it);
}

}  // namespace hy2node
