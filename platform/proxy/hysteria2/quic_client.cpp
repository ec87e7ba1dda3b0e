/*
 * Drives one QUIC connection with ngtcp2: a loop thread reads packets, runs the library's timers
 * and writes what other threads have queued. The shared state lives in impl under mu, and the
 * library's callbacks run inside its calls, so with mu already held. Callers change the state,
 * wake the loop with a byte and, where they must wait, sleep on cv until a callback or die
 * notifies them. start sets up sockets, TLS and QUIC in that order, launches the loop and waits
 * for the answer to the HTTP/3 request that logs in.
 */
#include "platform/proxy/hysteria2/quic_client.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "platform/proxy/hysteria2/auth.h"
#include "platform/proxy/hysteria2/datagram_socket.h"
#include "platform/proxy/hysteria2/packet_burst.h"
#include "platform/proxy/hysteria2/pin.h"
#include "platform/proxy/hysteria2/salamander.h"

namespace tessaline::proxy::hysteria2 {
namespace {

// Flow-control windows we grant, and what a writer may have unacknowledged.
constexpr uint64_t streamWindow = 4 << 20;
// 16 MiB against 4 MiB a stream: four streams whose readers have stopped can use up the whole
// connection's window.
constexpr uint64_t connectionWindow = 16 << 20;
// Tested before a chunk is added, so a stream may hold up to 2 MiB plus one chunk less a byte.
constexpr uint64_t sendWindow = 2 << 20;
constexpr size_t chunkSize = 32 * 1024;
// The UDP payload we send: what fits a 1280-byte path MTU over IPv6, the
// IPv4 figure as 1280 less its headers. Salamander's salt comes out of it.
constexpr size_t packetSize4 = 1252;
constexpr size_t packetSize6 = 1232;
constexpr size_t packetBuffer = 1500;
// Packets gathered into one send at most, within what the pacer allows.
constexpr size_t burstPackets = 64;
// Short header, connection id, packet number, AEAD tag, frame type and length.
constexpr size_t datagramOverhead = 64;
constexpr size_t maxQueuedDatagrams = 1024;
constexpr uint64_t h3NoError = 0x100;

// The library compares these times with its own deadlines, so they come from a clock that does not
// jump when the host's time is set.
ngtcp2_tstamp timestamp() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

void fillAddress(const Endpoint& e, ngtcp2_sockaddr_union& u, ngtcp2_socklen& len) {
  std::memset(&u, 0, sizeof u);
  if (e.ip.unmap().is4()) {
    u.in.sin_family = NGTCP2_AF_INET;
    // Swaps the port into network order on a little-endian host: 443 is 0x01BB and becomes 0xBB01,
    // which lies in memory as 01 BB.
    u.in.sin_port = static_cast<uint16_t>((e.port >> 8) | (e.port << 8));
    auto b = e.ip.unmap().as4();
    std::memcpy(&u.in.sin_addr, b.data(), 4);
    len = sizeof u.in;
  } else {
    u.in6.sin6_family = NGTCP2_AF_INET6;
    u.in6.sin6_port = static_cast<uint16_t>((e.port >> 8) | (e.port << 8));
    std::memcpy(&u.in6.sin6_addr, e.ip.bytes().data(), 16);
    len = sizeof u.in6;
  }
}

std::string libError(int rv) {
  return ngtcp2_strerror(rv);
}

}  // namespace

// One stream's queues, shared by the loop, which finds it in impl::streams, and the quicStream its
// user holds. impl::mu guards it. Offsets count from the start of the stream and keep the order
// chunksBase <= acked <= sent <= written.
struct streamState {
  int64_t id = -1;
  // Sent data stays until acknowledged: the library keeps pointers into it.
  std::deque<std::vector<uint8_t>> chunks;
  uint64_t chunksBase = 0;  // stream offset of chunks.front()
  uint64_t written = 0;     // end offset of what the writer queued
  uint64_t sent = 0;
  uint64_t acked = 0;
  bool finQueued = false;
  bool finSent = false;
  // Set when the peer's stream window is used up and cleared by extendStreamData; until then
  // nextPending passes the stream over.
  bool blocked = false;
  std::deque<uint8_t> in;
  bool inFin = false;
  bool abandoned = false;  // no reader any more
  // The library has forgotten the id, so it must not be used in calls to it any more.
  bool closed = false;
  base::Error err;

  // A stream with no bytes left is still pending while its end is queued but unsent.
  bool pending() const { return !err && !blocked && (sent < written || (finQueued && !finSent)); }
};

// All state of the connection. The loop thread, the client and its streams share it, and the TLS
// session points to ref inside it, so it must stay at one address once initTls has run.
struct quicClient::impl {
  quicOptions opt;
  datagramHandler onDatagram;
  std::optional<salamander> mask;

  mutable std::mutex mu;
  std::condition_variable cv;
  datagramSocket udp;
  packetBurst burst{packetBuffer, burstPackets};
  size_t budget = 0;        // packets this burst may still take
  bool socketFull = false;  // the burst waits for room in the socket
  Socket wakeRx;
  std::thread loop;
  bool stopping = false;
  bool dead = false;
  // Callbacks also set this before they return a failure, so that readError can give the real
  // reason instead of the library's general one.
  base::Error err;
  bool pinMismatch = false;

  ngtcp2_crypto_conn_ref ref{};
  ngtcp2_conn* conn = nullptr;
  nghttp3_conn* h3 = nullptr;
  gnutls_session_t tls = nullptr;
  gnutls_certificate_credentials_t cred = nullptr;
  ngtcp2_path_storage path{};

  int64_t authStream = -1;
  authAnswer answer;
  bool authDone = false;
  base::Error authErr;

  std::map<int64_t, std::shared_ptr<streamState>> streams;
  // The id of the stream that nextPending chose last, from which its next search goes on.
  int64_t lastServed = -1;
  std::deque<std::vector<uint8_t>> datagramsOut;

  // The connection uses the TLS session, and the session uses the credentials, so they are freed
  // in that order. The loop thread must have been joined by now.
  ~impl() {
    if (h3) nghttp3_conn_del(h3);
    if (conn) ngtcp2_conn_del(conn);
    if (tls) gnutls_deinit(tls);
    if (cred) gnutls_certificate_free_credentials(cred);
  }

  // --- set-up ---
  base::Error init();
  base::Error initSockets();
  base::Error initTls();
  base::Error initQuic();
  int startHttp3();

  // --- the loop ---
  void run();
  void readPackets();
  base::Error flush();
  base::Error flushDatagrams(ngtcp2_tstamp ts);
  base::Error flushStreams(ngtcp2_tstamp ts);
  size_t burstBudget();
  // Leaves room for the salt in front of the packet, so that queuePacket can mask it in place
  // without a copy.
  uint8_t* packetSlot() { return burst.slot() + (mask ? salamanderSaltLength : 0); }
  bool queuePacket(size_t n);
  bool sendBurst(bool all);
  void sendPacket(const uint8_t* data, size_t len);
  void readPacket(std::span<uint8_t> wire);
  void die(base::Error e);
  base::Error readError(int rv);
  void wake() const;
  void shutdownLocked();
  // The largest datagram payload accepted. Over IPv4 without a mask that is 1252 - 64 = 1188
  // bytes.
  size_t datagramLimit() const { return maxPacket() - datagramOverhead; }
  size_t maxPacket() const {
    // With a mask the QUIC packet shrinks by the salt's length, so the UDP payload stays at 1252
    // or 1232 bytes either way.
    size_t size = opt.server.ip.unmap().is4() ? packetSize4 : packetSize6;
    return size - (mask ? salamanderSaltLength : 0);
  }

  streamState* ours(int64_t id) {
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : it->second.get();
  }
  streamState* nextPending();
  size_t fillVec(const streamState& s, ngtcp2_vec* v, size_t n) const;
  void account(streamState& s, ngtcp2_ssize n, bool fin);
  // Gives n bytes of window back to the server, for the stream and for the connection. Both are
  // needed: without the second, traffic on one stream would in time stall the others.
  void consumed(int64_t id, size_t n) {
    ngtcp2_conn_extend_max_stream_offset(conn, id, n);
    ngtcp2_conn_extend_max_offset(conn, n);
  }
};

namespace {

quicClient::impl* self(void* user) {
  return static_cast<quicClient::impl*>(user);
}

ngtcp2_conn* connOfRef(ngtcp2_crypto_conn_ref* ref) {
  return self(ref->user_data)->conn;
}

int verifyPin(gnutls_session_t s) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(s));
  auto* c = self(ref->user_data);
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(s, &n);
  // The first certificate is the server's own. A non-zero result makes the handshake fail with a
  // general TLS error, so pinMismatch records the cause for readError.
  if (certs != nullptr && n > 0 && leafMatchesPin({certs[0].data, certs[0].size}, c->opt.pin))
    return 0;
  c->pinMismatch = true;
  return GNUTLS_E_CERTIFICATE_ERROR;
}

void randomBytes(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) {
  randombytes_buf(dest, len);
}

int newConnectionId(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t len, void*) {
  randombytes_buf(cid->data, len);
  cid->datalen = len;
  randombytes_buf(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  return 0;
}

// HTTP/3 starts here because opening its streams needs the limits that the server grants during
// the handshake.
int handshakeCompleted(ngtcp2_conn*, void* user) {
  return self(user)->startHttp3();
}

int recvStreamData(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* data,
                   size_t len, void* user, void*) {
  auto* c = self(user);
  bool fin = (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0;
  // Streams opened by openStream are in the map; other ids belong to HTTP/3. For the former no
  // window is given back here: read does it as the bytes are taken, so a slow reader slows the
  // server down.
  if (streamState* s = c->ours(id)) {
    if (s->abandoned) {
      // Nobody reads it: the connection's window must not shrink for it.
      ngtcp2_conn_extend_max_offset(c->conn, len);
      return 0;
    }
    // A reader waits only on an empty stream: more bytes behind those it
    // has not taken yet wake nobody.
    bool waking = s->in.empty() || fin;
    s->in.insert(s->in.end(), data, data + len);
    if (fin) s->inFin = true;
    if (waking) c->cv.notify_all();
    return 0;
  }
  if (c->h3 == nullptr) return 0;
  nghttp3_ssize n = nghttp3_conn_read_stream(c->h3, id, data, len, fin ? 1 : 0);
  if (n < 0) {
    c->err = base::errorf("HTTP/3: %s", nghttp3_strerror(static_cast<int>(n)));
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  // n leaves out body bytes, which h3Data gives back instead.
  c->consumed(id, static_cast<size_t>(n));
  return 0;
}

int ackedStreamData(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* user, void*) {
  auto* c = self(user);
  if (streamState* s = c->ours(id)) {
    s->acked = std::max(s->acked, offset + len);
    // A chunk goes only when it is acknowledged to its last byte. With two chunks of 32768 bytes
    // and acked at 40000, the first is freed, chunksBase becomes 32768 and the second stays whole.
    while (!s->chunks.empty() && s->chunksBase + s->chunks.front().size() <= s->acked) {
      s->chunksBase += s->chunks.front().size();
      s->chunks.pop_front();
    }
    // Writers held back by sendWindow may go on now.
    c->cv.notify_all();
    return 0;
  }
  if (c->h3 && nghttp3_conn_add_ack_offset(c->h3, id, len) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  return 0;
}

int streamClose(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t code, void* user, void*) {
  auto* c = self(user);
  auto it = c->streams.find(id);
  if (it != c->streams.end()) {
    it->second->closed = true;
    // A stream that ended properly keeps a nil error, so its reader gets the end and not a
    // failure.
    if (!it->second->inFin && !it->second->err) it->second->err = base::newError("stream closed");
    // The user's quicStream still owns the state, so bytes already received can be read after
    // this.
    c->streams.erase(it);
    c->cv.notify_all();
    return 0;
  }
  if (c->h3 == nullptr) return 0;
  if (!(flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)) code = NGHTTP3_H3_NO_ERROR;
  int rv = nghttp3_conn_close_stream(c->h3, id, code);
  if (rv != 0 && rv != NGHTTP3_ERR_STREAM_NOT_FOUND) return NGTCP2_ERR_CALLBACK_FAILURE;
  return 0;
}

int streamReset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t code, void* user, void*) {
  auto* c = self(user);
  if (streamState* s = c->ours(id)) {
    // Bytes received before the reset stay readable, since read looks at them before the error; a
    // writer fails at once.
    if (!s->err) s->err = base::errorf("the server reset the stream (code %d)", int64_t(code));
    c->cv.notify_all();
    return 0;
  }
  if (c->h3 && nghttp3_conn_shutdown_stream_read(c->h3, id) != 0)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  return 0;
}

int streamStopSending(ngtcp2_conn*, int64_t id, uint64_t, void* user, void*) {
  auto* c = self(user);
  // Streams from openStream need nothing here: the next write on one returns
  // NGTCP2_ERR_STREAM_SHUT_WR, and flushStreams sets the error then.
  if (c->ours(id) == nullptr && c->h3 && nghttp3_conn_shutdown_stream_read(c->h3, id) != 0)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  return 0;
}

int extendStreamData(ngtcp2_conn*, int64_t id, uint64_t, void* user, void*) {
  auto* c = self(user);
  if (streamState* s = c->ours(id)) {
    s->blocked = false;
    return 0;
  }
  if (c->h3 && nghttp3_conn_unblock_stream(c->h3, id) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
  return 0;
}

int extendStreams(ngtcp2_conn*, uint64_t, void* user) {
  // Wakes openStream calls that wait for the server to allow more streams.
  self(user)->cv.notify_all();
  return 0;
}

int recvDatagram(ngtcp2_conn*, uint32_t, const uint8_t* data, size_t len, void* user) {
  auto* c = self(user);
  // Runs on the loop thread with mu held, so a handler that called a locking method of the client
  // would deadlock.
  if (c->onDatagram) c->onDatagram({data, len});
  return 0;
}

// --- HTTP/3 ---

int h3Header(nghttp3_conn*, int64_t id, int32_t, nghttp3_rcbuf* name, nghttp3_rcbuf* value, uint8_t,
             void* user, void*) {
  auto* c = self(user);
  if (id != c->authStream) return 0;
  nghttp3_vec n = nghttp3_rcbuf_get_buf(name);
  nghttp3_vec v = nghttp3_rcbuf_get_buf(value);
  readAuthHeader(c->answer, {reinterpret_cast<const char*>(n.base), n.len},
                 {reinterpret_cast<const char*>(v.base), v.len});
  return 0;
}

int h3EndHeaders(nghttp3_conn*, int64_t id, int, void* user, void*) {
  auto* c = self(user);
  // An informational answer such as 103 gives 103 / 100 == 1 and is passed over; the final headers
  // then overwrite its status.
  if (id != c->authStream || c->authDone || c->answer.status / 100 == 1) return 0;
  c->authDone = true;
  c->authErr = authResult(c->answer);
  c->cv.notify_all();
  return 0;
}

int h3Data(nghttp3_conn*, int64_t id, const uint8_t*, size_t len, void* user, void*) {
  // The body is thrown away, yet its bytes must be given back or they would count against the
  // windows for good.
  self(user)->consumed(id, len);
  return 0;
}

int h3Deferred(nghttp3_conn*, int64_t id, size_t len, void* user, void*) {
  self(user)->consumed(id, len);
  return 0;
}

int h3StreamClose(nghttp3_conn*, int64_t id, uint64_t, void* user, void*) {
  auto* c = self(user);
  // Without this, start would wait for an answer that can no longer come until its context or the
  // connection ended.
  if (id == c->authStream && !c->authDone) {
    c->authDone = true;
    c->authErr = base::newError("authentication failed: the server closed the request unanswered");
    c->cv.notify_all();
  }
  return 0;
}

}  // namespace

// The order matters. The mask comes first because maxPacket depends on it, the sockets fill in the
// path that initQuic hands over, and the TLS session must exist before the connection takes it.
// What an early failure leaves behind is freed by the destructor.
base::Error quicClient::impl::init() {
  if (opt.salamanderPassword) {
    auto m = salamander::make(*opt.salamanderPassword);
    if (!m) return m.error();
    mask = std::move(*m);
  }
  if (sodium_init() < 0) return base::newError("libsodium did not initialise");
  if (base::Error e = initSockets()) return e;
  if (base::Error e = initTls()) return base::wrap("TLS", e);
  return initQuic();
}

base::Error quicClient::impl::initSockets() {
  bool v4 = opt.server.ip.unmap().is4();
  Socket server(win::socket(v4 ? win::AF_INET_WINDOWS : win::AF_INET6_WINDOWS, win::SOCK_DGRAM, 0));
  if (!server.valid()) return socketError("socket");
  win::INT len = 0;
  Endpoint to{v4 ? opt.server.ip.unmap() : opt.server.ip, opt.server.port};
  win::SOCKADDR_STORAGE ss = toSockaddr(to, len);
  if (win::connect(server.get(), reinterpret_cast<win::SOCKADDR*>(&ss), len) != 0)
    return socketError("connect " + to.String());
  win::u_long on = 1;
  // The loop reads until nothing waits while it holds mu, so a blocking socket would stop every
  // caller.
  if (win::ioctlsocket(server.get(), win::FIONBIO, &on) != 0) return socketError("non-blocking");
  if (base::Error e = udp.open(std::move(server))) return e;
  // A socket connected to itself: a byte sent there wakes the loop's poll.
  auto wakeSocket = openUdp({*base::ipAddress::parse("127.0.0.1"), 0});
  if (!wakeSocket) return wakeSocket.error();
  wakeRx = std::move(*wakeSocket);
  auto at = localEndpoint(wakeRx.get());
  if (!at) return socketError("getsockname");
  ss = toSockaddr(*at, len);
  if (win::connect(wakeRx.get(), reinterpret_cast<win::SOCKADDR*>(&ss), len) != 0)
    return socketError("connect wake socket");
  if (win::ioctlsocket(wakeRx.get(), win::FIONBIO, &on) != 0) return socketError("non-blocking");
  // Asked after connect, which is what fixes the local address for this route; the library needs
  // both ends of the path.
  auto local = localEndpoint(udp.get());
  if (!local) return socketError("getsockname");
  ngtcp2_path_storage_zero(&path);
  fillAddress(*local, path.local_addrbuf, path.path.local.addrlen);
  fillAddress(to, path.remote_addrbuf, path.path.remote.addrlen);
  return {};
}

base::Error quicClient::impl::initTls() {
  if (int rv = gnutls_certificate_allocate_credentials(&cred); rv != 0)
    return base::newError(gnutls_strerror(rv));
  if (int rv = gnutls_init(&tls, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA); rv != 0)
    return base::newError(gnutls_strerror(rv));
  static constexpr char priority[] =
      "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
      "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:+GROUP-SECP521R1";
  if (int rv = gnutls_priority_set_direct(tls, priority, nullptr); rv != 0)
    return base::newError(gnutls_strerror(rv));
  if (ngtcp2_crypto_gnutls_configure_client_session(tls) != 0)
    return base::newError("cannot configure the session for QUIC");
  // The library's TLS glue finds the connection through this reference, and so does verifyPin. It
  // must be set before the handshake begins.
  ref.get_conn = connOfRef;
  ref.user_data = this;
  gnutls_session_set_ptr(tls, &ref);
  if (int rv = gnutls_credentials_set(tls, GNUTLS_CRD_CERTIFICATE, cred); rv != 0)
    return base::newError(gnutls_strerror(rv));
  gnutls_session_set_verify_function(tls, verifyPin);
  // Mandatory, so a server that does not agree on h3 fails the handshake instead of going on
  // without a protocol.
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>("h3")), 2};
  if (int rv = gnutls_alpn_set_protocols(tls, &alpn, 1, GNUTLS_ALPN_MANDATORY); rv != 0)
    return base::newError(gnutls_strerror(rv));
  // The server name extension carries DNS names and not literal addresses, so an address is left
  // out.
  if (!opt.serverName.empty() && !base::ipAddress::parse(opt.serverName)) {
    if (int rv = gnutls_server_name_set(tls, GNUTLS_NAME_DNS, opt.serverName.data(),
                                        opt.serverName.size());
        rv != 0)
      return base::newError(gnutls_strerror(rv));
  }
  return {};
}

base::Error quicClient::impl::initQuic() {
  ngtcp2_callbacks cb{};
  cb.client_initial = ngtcp2_crypto_client_initial_cb;
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = randomBytes;
  cb.get_new_connection_id = newConnectionId;
  cb.handshake_completed = handshakeCompleted;
  cb.recv_stream_data = recvStreamData;
  cb.acked_stream_data_offset = ackedStreamData;
  cb.stream_close = streamClose;
  cb.stream_reset = streamReset;
  cb.stream_stop_sending = streamStopSending;
  cb.extend_max_stream_data = extendStreamData;
  cb.extend_max_local_streams_bidi = extendStreams;
  cb.recv_datagram = recvDatagram;

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = timestamp();
  settings.cc_algo = NGTCP2_CC_ALGO_BBR;
  settings.max_tx_udp_payload_size = maxPacket();
  // The size is fixed: no probing, and no 1200-byte ceiling either.
  settings.no_pmtud = 1;
  settings.no_tx_udp_payload_size_shaping = 1;
  settings.max_window = connectionWindow;
  settings.max_stream_window = streamWindow;

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  // Local means streams that this side opens, which are the ones openStream makes.
  params.initial_max_stream_data_bidi_local = streamWindow;
  params.initial_max_stream_data_bidi_remote = streamWindow;
  params.initial_max_stream_data_uni = streamWindow;
  params.initial_max_data = connectionWindow;
  // The server may open no bidirectional streams, and 16 unidirectional ones leave room for
  // HTTP/3's control and QPACK streams.
  params.initial_max_streams_bidi = 0;
  params.initial_max_streams_uni = 16;
  params.max_idle_timeout = static_cast<ngtcp2_duration>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(opt.idleTimeout).count());
  // A non-zero value tells the server that DATAGRAM frames are welcome; without it the server
  // could send none.
  params.max_datagram_frame_size = 65535;

  ngtcp2_cid dcid, scid;
  dcid.datalen = 18;
  randombytes_buf(dcid.data, dcid.datalen);
  scid.datalen = 16;
  randombytes_buf(scid.data, scid.datalen);
  int rv = ngtcp2_conn_client_new(&conn, &dcid, &scid, &path.path, NGTCP2_PROTO_VER_V1, &cb,
                                  &settings, &params, nullptr, this);
  if (rv != 0) return base::errorf("QUIC: %s", libError(rv));
  ngtcp2_conn_set_tls_native_handle(conn, tls);
  // Sends something on a quiet connection so that the idle timeout does not end it; opt.keepAlive
  // must be the shorter of the two for that.
  ngtcp2_conn_set_keep_alive_timeout(
      conn, static_cast<ngtcp2_duration>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(opt.keepAlive).count()));
  return {};
}

// Sets up HTTP/3 from inside the handshake callback: three unidirectional streams for control and
// the two QPACK directions, then the login request. The streams must be bound before a request is
// submitted. Nothing is sent here; flushStreams fetches the bytes from h3.
int quicClient::impl::startHttp3() {
  nghttp3_callbacks cb{};
  cb.recv_header = h3Header;
  cb.end_headers = h3EndHeaders;
  cb.recv_data = h3Data;
  cb.deferred_consume = h3Deferred;
  cb.stream_close = h3StreamClose;
  nghttp3_settings settings;
  nghttp3_settings_default(&settings);
  if (nghttp3_conn_client_new(&h3, &cb, &settings, nghttp3_mem_default(), this) != 0)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  int64_t control = -1, encoder = -1, decoder = -1;
  if (ngtcp2_conn_open_uni_stream(conn, &control, nullptr) != 0 ||
      ngtcp2_conn_open_uni_stream(conn, &encoder, nullptr) != 0 ||
      ngtcp2_conn_open_uni_stream(conn, &decoder, nullptr) != 0) {
    err = base::newError("HTTP/3: the server allows too few unidirectional streams");
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  if (nghttp3_conn_bind_control_stream(h3, control) != 0 ||
      nghttp3_conn_bind_qpack_streams(h3, encoder, decoder) != 0)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  if (ngtcp2_conn_open_bidi_stream(conn, &authStream, nullptr) != 0) {
    err = base::newError("HTTP/3: the server allows no request stream");
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  headerList headers = authRequestHeaders(opt.auth);
  // The entries point into the strings of headers, which therefore has to live until the request
  // is submitted.
  std::vector<nghttp3_nv> nva;
  for (auto& [name, value] : headers)
    nva.push_back({reinterpret_cast<uint8_t*>(name.data()),
                   reinterpret_cast<uint8_t*>(value.data()), name.size(), value.size(),
                   NGHTTP3_NV_FLAG_NONE});
  // The library copies the header block at once.
  if (nghttp3_conn_submit_request(h3, authStream, nva.data(), nva.size(), nullptr, nullptr) != 0)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  return 0;
}

// Sends one packet past the burst, for the close packets that have no later flush to carry them. A
// full socket loses it.
void quicClient::impl::sendPacket(const uint8_t* data, size_t len) {
  if (mask) {
    udp.sendOne(mask->obfuscate({data, len}));
    return;
  }
  udp.sendOne({data, len});
}

// Takes the n-byte packet just written at packetSlot(). False when no more
// may be written now: the burst is used up, or the socket is full.
bool quicClient::impl::queuePacket(size_t n) {
  size_t wire = n + (mask ? salamanderSaltLength : 0);
  // The packet was written behind the salt's room, so the sealed span begins at the slot itself
  // and is longer than n by the salt.
  if (mask) mask->seal({burst.slot(), wire});
  // When add reports a finished run it must go out before more is written, as the buffer has room
  // for just one packet beyond it.
  if (burst.add(wire) && !sendBurst(false)) return false;
  // With a budget of 3, the first two packets return true and the third returns false.
  return --budget > 0;
}

bool quicClient::impl::sendBurst(bool all) {
  // What the socket did not take stays in burst, and socketFull makes run poll for room to write.
  socketFull = !burst.send(
      [this](std::span<const uint8_t> run, size_t segment) { return udp.sendRun(run, segment); },
      all);
  return !socketFull;
}

// What the pacer lets go at once, in whole packets.
size_t quicClient::impl::burstBudget() {
  // A quantum of 13000 bytes at 1252 a packet gives 10 packets. At least one is granted, so a
  // small quantum cannot stop the sending.
  size_t quantum = ngtcp2_conn_get_send_quantum(conn) / maxPacket();
  return std::clamp<size_t>(quantum, 1, burstPackets);
}

void quicClient::impl::wake() const {
  char b = 0;
  // The result does not matter: if the buffer is full, bytes already wait there and the poll
  // returns because of them.
  win::send(wakeRx.get(), &b, 1, 0);
}

// Ends the connection once; the first reason stays. Streams without an error of their own get this
// one, and the notify lets readers, writers and waiting calls see it. onClosed runs here with mu
// held.
void quicClient::impl::die(base::Error e) {
  if (dead) return;
  dead = true;
  err = std::move(e);
  for (auto& [id, s] : streams) {
    if (!s->err) s->err = err;
  }
  streams.clear();
  datagramsOut.clear();
  cv.notify_all();
  if (opt.onClosed) opt.onClosed();
}

base::Error quicClient::impl::readError(int rv) {
  // From the most exact reason to the least: the pin, an error left by a callback, the server's
  // own close, the TLS alert and last the library's text.
  if (pinMismatch) return base::newError("the server's certificate does not match the pin");
  if (!err.isNil()) return err;
  if (rv == NGTCP2_ERR_DRAINING || rv == NGTCP2_ERR_CLOSING) {
    ngtcp2_connection_close_error cc;
    ngtcp2_conn_get_connection_close_error(conn, &cc);
    std::string reason(reinterpret_cast<const char*>(cc.reason), cc.reasonlen);
    return base::errorf("the server closed the connection (code %d%s%s)", int64_t(cc.error_code),
                        reason.empty() ? "" : ": ", reason);
  }
  if (rv == NGTCP2_ERR_CRYPTO) {
    return base::errorf("TLS handshake failed (alert %d)", int(ngtcp2_conn_get_tls_alert(conn)));
  }
  return base::errorf("QUIC: %s", libError(rv));
}

void quicClient::impl::readPackets() {
  char drop[64];
  while (win::recv(wakeRx.get(), drop, sizeof drop, 0) > 0) {
  }
  // Would block, or an ICMP error the handshake limit covers: done for now.
  for (int i = 0; i < 256 && !dead;) {
    if (!udp.receive([&](std::span<uint8_t> wire) {
          ++i;
          // One receive may hold more datagrams after the one that ended the connection; these are
          // skipped.
          if (!dead) readPacket(wire);
        }))
      return;
  }
}

void quicClient::impl::readPacket(std::span<uint8_t> wire) {
  std::span<uint8_t> pkt = wire;
  if (mask) {
    pkt = mask->open(wire);
    if (pkt.empty()) return;
  }
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn, &path.path, &pi, pkt.data(), pkt.size(), timestamp());
  if (rv == 0) return;
  // Garbage (a peer without Salamander, or one with another password)
  // is dropped like any undecryptable packet.
  if (rv == NGTCP2_ERR_DROP_CONN) return die(readError(rv));
  base::Error e = readError(rv);
  // A server that has closed, or a connection already closing, needs no close packet. Otherwise
  // the server is told the reason, so it need not wait for its own timeout.
  if (rv != NGTCP2_ERR_DRAINING && rv != NGTCP2_ERR_CLOSING) {
    ngtcp2_connection_close_error cc;
    ngtcp2_connection_close_error_default(&cc);
    if (rv == NGTCP2_ERR_CRYPTO)
      ngtcp2_connection_close_error_set_transport_error_tls_alert(
          &cc, ngtcp2_conn_get_tls_alert(conn), nullptr, 0);
    else
      ngtcp2_connection_close_error_set_transport_error_liberr(&cc, rv, nullptr, 0);
    std::array<uint8_t, packetBuffer> out;
    ngtcp2_pkt_info opi{};
    ngtcp2_ssize w = ngtcp2_conn_write_connection_close(conn, nullptr, &opi, out.data(),
                                                        maxPacket(), &cc, timestamp());
    if (w > 0) sendPacket(out.data(), static_cast<size_t>(w));
  }
  die(e);
}

streamState* quicClient::impl::nextPending() {
  // Takes turns among the streams. With 4, 8 and 12 open and 8 served last, the search tries 12,
  // then 4, then 8, so a busy stream cannot starve the rest.
  auto pick = [](auto from, auto to) -> streamState* {
    for (auto it = from; it != to; ++it)
      if (it->second->pending()) return it->second.get();
    return nullptr;
  };
  auto mid = streams.upper_bound(lastServed);
  streamState* s = pick(mid, streams.end());
  if (s == nullptr) s = pick(streams.begin(), mid);
  if (s != nullptr) lastServed = s->id;
  return s;
}

// Points v at the unsent bytes without copying them. With chunksBase 0, chunks of 100 and 50 bytes
// and sent at 120, the first chunk is skipped and the second gives its last 30 bytes. Whatever
// does not fit in n pieces waits for the next call.
size_t quicClient::impl::fillVec(const streamState& s, ngtcp2_vec* v, size_t n) const {
  size_t count = 0;
  uint64_t at = s.chunksBase;
  for (const auto& c : s.chunks) {
    if (count == n) break;
    uint64_t end = at + c.size();
    if (end > s.sent) {
      size_t skip = static_cast<size_t>(s.sent > at ? s.sent - at : 0);
      v[count++] = {const_cast<uint8_t*>(c.data()) + skip, c.size() - skip};
    }
    at = end;
  }
  return count;
}

void quicClient::impl::account(streamState& s, ngtcp2_ssize n, bool fin) {
  if (n < 0) return;
  s.sent += static_cast<uint64_t>(n);
  // The library may take fewer bytes than offered, and the end goes out only with the last of
  // them. Until then finSent stays false and the stream stays pending.
  if (fin && s.sent == s.written) s.finSent = true;
}

// Datagrams go before stream data and take from the same budget.
base::Error quicClient::impl::flushDatagrams(ngtcp2_tstamp ts) {
  for (int i = 0; i < 256 && budget > 0 && !datagramsOut.empty(); ++i) {
    uint8_t* buf = packetSlot();
    int accepted = 0;
    ngtcp2_vec v{datagramsOut.front().data(), datagramsOut.front().size()};
    ngtcp2_pkt_info pi{};
    ngtcp2_ssize n = ngtcp2_conn_writev_datagram(conn, nullptr, &pi, buf, maxPacket(), &accepted,
                                                 NGTCP2_WRITE_DATAGRAM_FLAG_NONE, 0, &v, 1, ts);
    if (n == NGTCP2_ERR_INVALID_ARGUMENT || n == NGTCP2_ERR_INVALID_STATE) {
      datagramsOut.pop_front();  // too large for the server, or none taken: lost
      continue;
    }
    if (n < 0) return base::errorf("QUIC: %s", libError(static_cast<int>(n)));
    // A packet may be written without the datagram when other frames fill it. Then accepted is 0
    // and the datagram stays first in the queue.
    if (accepted) datagramsOut.pop_front();
    // Zero means the library may send nothing now, for instance because the congestion window is
    // full.
    if (n == 0 || !queuePacket(static_cast<size_t>(n))) break;
  }
  return {};
}

// Fills packets from HTTP/3 first and then from the streams in turn. With no stream to serve, id
// stays -1 and the library still writes what it owes, such as handshake data and acknowledgements.
base::Error quicClient::impl::flushStreams(ngtcp2_tstamp ts) {
  for (int i = 0; i < 4096 && budget > 0; ++i) {
    uint8_t* buf = packetSlot();
    int64_t id = -1;
    int fin = 0;
    std::array<nghttp3_vec, 16> hv{};
    std::array<ngtcp2_vec, 16> ov{};
    const ngtcp2_vec* vec = nullptr;
    size_t count = 0;
    streamState* s = nullptr;
    if (h3 != nullptr) {
      nghttp3_ssize n = nghttp3_conn_writev_stream(h3, &id, &fin, hv.data(), hv.size());
      if (n < 0) return base::errorf("HTTP/3: %s", nghttp3_strerror(static_cast<int>(n)));
      count = static_cast<size_t>(n);
      vec = reinterpret_cast<const ngtcp2_vec*>(hv.data());
    }
    if (id < 0 && (s = nextPending()) != nullptr) {
      id = s->id;
      count = fillVec(*s, ov.data(), ov.size());
      vec = ov.data();
      uint64_t queued = 0;
      for (size_t k = 0; k < count; ++k) queued += ov[k].len;
      // The end may be announced only if the pieces reach the last queued byte; more than 16
      // chunks would leave some out.
      fin = s->finQueued && s->sent + queued == s->written;
    }
    // MORE lets several streams share a packet: the library holds it open while there is room and
    // asks for more data.
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE | (fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0);
    ngtcp2_ssize used = -1;
    ngtcp2_pkt_info pi{};
    ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn, nullptr, &pi, buf, maxPacket(), &used, flags,
                                               id, vec, count, ts);
    if (n < 0) {
      switch (n) {
        case NGTCP2_ERR_STREAM_DATA_BLOCKED:
          // Only this stream is stuck. Marking it makes the next round choose another instead of
          // meeting the same error again.
          if (s)
            s->blocked = true;
          else
            nghttp3_conn_block_stream(h3, id);
          continue;
        case NGTCP2_ERR_STREAM_SHUT_WR:
          if (s) {
            if (!s->err) s->err = base::newError("the server stopped the stream");
            cv.notify_all();
          } else {
            nghttp3_conn_shutdown_stream_write(h3, id);
          }
          continue;
        // The data was taken but the packet is not finished. used has to be counted now, and the
        // next round must pass the same buffer, which it does because queuePacket has not moved
        // the slot.
        case NGTCP2_ERR_WRITE_MORE:
          if (s)
            account(*s, used, fin);
          else if (nghttp3_conn_add_write_offset(h3, id, static_cast<size_t>(used)) != 0)
            return base::newError("HTTP/3: write offset");
          continue;
        default:
          return base::errorf("QUIC: %s", libError(static_cast<int>(n)));
      }
    }
    if (used >= 0) {
      if (s)
        account(*s, used, fin);
      else if (id >= 0 && nghttp3_conn_add_write_offset(h3, id, static_cast<size_t>(used)) != 0)
        return base::newError("HTTP/3: write offset");
    }
    if (n == 0 || !queuePacket(static_cast<size_t>(n))) break;
  }
  return {};
}

// One burst as the pacer allows it, sent in as few calls as its sizes
// permit. A burst the socket had no room for goes first, and nothing new is
// written until it went.
base::Error quicClient::impl::flush() {
  if (burst.pending() > 0 && !sendBurst(true)) return {};
  // One time for the whole burst, so that the pacer counts its packets as sent together.
  ngtcp2_tstamp ts = timestamp();
  budget = burstBudget();
  base::Error e = flushDatagrams(ts);
  if (!e && budget > 0 && !socketFull) e = flushStreams(ts);
  // The last run is seldom ended by its own sizes, so it has to be pushed out here. This also
  // happens after an error, for packets already written.
  if (!socketFull) sendBurst(true);
  // Tells the pacer that the burst is over, from which it works out when the next may go.
  ngtcp2_conn_update_pkt_tx_time(conn, ts);
  return e;
}

void quicClient::impl::run() {
  std::unique_lock lk(mu);
  while (!stopping && !dead) {
    if (base::Error e = flush()) {
      die(e);
      break;
    }
    ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn);
    ngtcp2_tstamp now = timestamp();
    int timeout = 1000;
    // A burst used up may leave more to write at once.
    if (expiry <= now || (budget == 0 && !socketFull))
      timeout = 0;
    else if (expiry - now < 1000000000ull)
      timeout = static_cast<int>((expiry - now + 999999) / 1000000);
    // Released during the wait, so that callers can queue data. Their wake byte ends the poll, and
    // the next round's flush sends it.
    lk.unlock();
    // A UDP socket is nearly always writable, so asking for POLLOUT without need would turn the
    // loop into a spin.
    short events = win::POLLIN | (socketFull ? win::POLLOUT : 0);
    win::WSAPOLLFD fds[2] = {{udp.get(), events, 0}, {wakeRx.get(), win::POLLIN, 0}};
    win::WSAPoll(fds, 2, timeout);
    lk.lock();
    // Another thread may have closed the connection while the lock was free.
    if (stopping || dead) break;
    readPackets();
    if (dead) break;
    now = timestamp();
    // Asked again after reading, since a packet that just came may have moved the deadline.
    if (ngtcp2_conn_get_expiry(conn) <= now) {
      int rv = ngtcp2_conn_handle_expiry(conn, now);
      if (rv == NGTCP2_ERR_IDLE_CLOSE) {
        die(authDone ? base::newError("the connection was idle too long")
                     : base::newError("the server did not answer"));
      } else if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
        die(base::newError("no QUIC handshake within the limit"));
      } else if (rv != 0) {
        die(base::errorf("QUIC: %s", libError(rv)));
      }
    }
  }
}

// Tells the server we leave, while the connection still stands.
void quicClient::impl::shutdownLocked() {
  // Makes a repeated close, such as the destructor's after an explicit one, do nothing.
  if (stopping) return;
  stopping = true;
  if (!dead && conn != nullptr && !ngtcp2_conn_is_in_closing_period(conn) &&
      !ngtcp2_conn_is_in_draining_period(conn)) {
    ngtcp2_connection_close_error cc;
    ngtcp2_connection_close_error_default(&cc);
    ngtcp2_connection_close_error_set_application_error(&cc, h3NoError, nullptr, 0);
    std::array<uint8_t, packetBuffer> out;
    ngtcp2_pkt_info pi{};
    ngtcp2_ssize w = ngtcp2_conn_write_connection_close(conn, nullptr, &pi, out.data(), maxPacket(),
                                                        &cc, timestamp());
    if (w > 0) sendPacket(out.data(), static_cast<size_t>(w));
  }
  die(base::newError("the connection was closed"));
}

// --- streams ---

namespace {

// The user's end of one stream. It owns a share of the connection's state, so its methods stay
// valid after the client is gone; they then report the error that die left.
class quicStream final : public Stream {
 public:
  quicStream(std::shared_ptr<quicClient::impl> c, std::shared_ptr<streamState> s)
      : c_(std::move(c)), s_(std::move(s)) {}
  ~quicStream() override { abort(); }

  base::Result<size_t> read(std::span<uint8_t> buf) override {
    std::unique_lock lk(c_->mu);
    c_->cv.wait(lk, [&] { return !s_->in.empty() || s_->inFin || s_->err; });
    // Received bytes come before the end and before an error, so nothing that arrived is lost.
    if (s_->in.empty()) {
      if (s_->inFin) return size_t{0};
      return s_->err;
    }
    size_t n = std::min(buf.size(), s_->in.size());
    std::copy_n(s_->in.begin(), n, buf.begin());
    s_->in.erase(s_->in.begin(), s_->in.begin() + static_cast<std::ptrdiff_t>(n));
    if (!c_->dead && !s_->closed) {
      // The window grows as the user takes bytes, and the wake lets the loop tell the server so.
      c_->consumed(s_->id, n);
      c_->wake();
    }
    return n;
  }

  base::Error writeAll(std::span<const uint8_t> data) override {
    std::unique_lock lk(c_->mu);
    while (!data.empty()) {
      // Waits while 2 MiB or more is unacknowledged. Success means that the data is queued, not
      // that the server has it.
      c_->cv.wait(lk, [&] { return s_->err || s_->written - s_->acked < sendWindow; });
      if (s_->err) return s_->err;
      if (s_->finQueued) return base::newError("write after the end of the stream");
      size_t n = std::min(data.size(), chunkSize);
      s_->chunks.emplace_back(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
      s_->written += n;
      data = data.subspan(n);
      c_->wake();
    }
    return {};
  }

  void closeWrite() override {
    std::lock_guard lk(c_->mu);
    // The end travels behind the bytes already queued; a later writeAll fails.
    s_->finQueued = true;
    c_->wake();
  }

  void abort() override {
    std::lock_guard lk(c_->mu);
    if (!s_->closed && !c_->dead) {
      // With both directions finished there is nothing to reset. Otherwise this stops the two of
      // them.
      if (!(s_->finSent && s_->inFin)) ngtcp2_conn_shutdown_stream(c_->conn, s_->id, 0);
      // The unread bytes are dropped, but they still count against the connection's window until
      // given back. Later ones are handled in recvStreamData through abandoned.
      ngtcp2_conn_extend_max_offset(c_->conn, s_->in.size());
      c_->wake();
    }
    s_->abandoned = true;
    s_->in.clear();
    if (!s_->err) s_->err = base::newError("the stream was aborted");
    c_->cv.notify_all();
  }

 private:
  std::shared_ptr<quicClient::impl> c_;
  std::shared_ptr<streamState> s_;
};

}  // namespace

// --- the public face ---

quicClient::quicClient(std::unique_ptr<impl> i) : impl_(std::move(i)) {}

quicClient::~quicClient() {
  close();
}

base::Result<std::shared_ptr<quicClient>> quicClient::start(const quicOptions& o,
                                                            datagramHandler onDatagram,
                                                            const base::ContextPtr& ctx) {
  auto i = std::make_unique<impl>();
  i->opt = o;
  i->onDatagram = std::move(onDatagram);
  if (base::Error e = i->init()) return e;
  impl* raw = i.get();
  auto c = std::make_shared<quicClient>(std::move(i));
  raw->loop = std::thread([raw] { raw->run(); });
  // Takes mu before notifying: a notice between the waiter's check of ctx and its sleep would
  // otherwise be missed.
  auto link = ctx->onDone([raw] {
    std::lock_guard lk(raw->mu);
    raw->cv.notify_all();
  });
  base::Error failed;
  {
    std::unique_lock lk(raw->mu);
    // authDone also covers a refused login, which is no failure here; connect looks at authError
    // for that.
    raw->cv.wait(lk, [&] { return raw->authDone || raw->dead || ctx->done(); });
    if (raw->dead)
      failed = raw->err;
    else if (!raw->authDone && ngtcp2_conn_get_handshake_completed(raw->conn))
      failed = base::wrap("authentication", ctx->err());
    else if (!raw->authDone)
      failed = base::wrap("QUIC handshake", ctx->err());
  }
  // The callback holds a bare pointer, so the link ends before the client can be closed and freed.
  link.reset();
  if (failed) {
    c->close();
    return failed;
  }
  return c;
}

base::Result<std::shared_ptr<quicClient>> quicClient::connect(const quicOptions& o,
                                                              datagramHandler onDatagram,
                                                              const base::ContextPtr& ctx) {
  auto c = start(o, std::move(onDatagram), ctx);
  if (!c) return c;
  if (base::Error e = (*c)->authError()) {
    (*c)->close();
    return e;
  }
  return c;
}

base::Error quicClient::authError() const {
  std::lock_guard lk(impl_->mu);
  return impl_->authErr;
}

bool quicClient::alive() const {
  std::lock_guard lk(impl_->mu);
  return !impl_->dead;
}

base::Error quicClient::error() const {
  std::lock_guard lk(impl_->mu);
  return impl_->err;
}

bool quicClient::udpAllowed() const {
  std::lock_guard lk(impl_->mu);
  return impl_->answer.udp;
}

base::Result<std::unique_ptr<Stream>> quicClient::openStream(const base::ContextPtr& ctx) {
  impl* c = impl_.get();
  auto link = ctx->onDone([c] {
    std::lock_guard lk(c->mu);
    c->cv.notify_all();
  });
  // Declared after link, so that an early return frees the lock before the link ends; the callback
  // needs the lock too.
  std::unique_lock lk(c->mu);
  for (;;) {
    if (c->dead) return base::wrap("connection", c->err);
    if (ctx->done()) return ctx->err();
    auto s = std::make_shared<streamState>();
    int rv = ngtcp2_conn_open_bidi_stream(c->conn, &s->id, nullptr);
    if (rv == 0) {
      // Registered before the lock is released, so the callbacks find the stream from its first
      // event on.
      c->streams.emplace(s->id, s);
      lk.unlock();
      link.reset();
      return std::unique_ptr<Stream>(std::make_unique<quicStream>(impl_, std::move(s)));
    }
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) return base::errorf("QUIC: %s", libError(rv));
    c->cv.wait(lk);  // more streams allowed, the connection's end, or ctx's
  }
}

base::Error quicClient::sendDatagram(std::vector<uint8_t> d) {
  std::lock_guard lk(impl_->mu);
  if (impl_->dead) return base::wrap("connection", impl_->err);
  // Checked here because the caller can still react; a datagram that the server's own limit
  // forbids is dropped later in flushDatagrams.
  if (d.size() > impl_->datagramLimit()) return base::newError("datagram too large");
  if (impl_->datagramsOut.size() >= maxQueuedDatagrams) return {};  // congested: lost like UDP
  impl_->datagramsOut.push_back(std::move(d));
  impl_->wake();
  return {};
}

size_t quicClient::maxDatagram() const {
  std::lock_guard lk(impl_->mu);
  return impl_->datagramLimit();
}

void quicClient::close() {
  {
    std::lock_guard lk(impl_->mu);
    impl_->shutdownLocked();
  }
  impl_->wake();
  // Joined without the lock, since run needs mu to see stopping and leave. For the same reason
  // close must not be called from the loop's own callbacks.
  if (impl_->loop.joinable()) impl_->loop.join();
}

}  // namespace tessaline::proxy::hysteria2
