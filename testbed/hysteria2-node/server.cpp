/*
 * Runs the node on one thread around a single UDP socket: each round of run polls, reads packets
 * into their connections, services target sockets, then lets every connection handle its timers
 * and write. Incoming datagrams are unmasked, routed by connection ID and handed to ngtcp2, whose
 * callbacks do the rest. Outgoing packets are built directly in burst_, which all connections
 * share, so flush must empty it before another peer's packets go in. A connection that ends is
 * only marked dead, and reap frees it at the end of the round, which keeps pointers valid until
 * then.
 */
#include "testbed/hysteria2-node/server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/udp.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>
#include <sys/signalfd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace hy2node {
namespace {

// A short-header packet does not carry the length of its connection ID, so all IDs made here share
// this one and readDatagram decodes with it.
constexpr size_t cidLength = 18;
constexpr uint64_t streamWindow = 4 << 20;
constexpr uint64_t connectionWindow = 16 << 20;
constexpr size_t packetSize4 = 1252;
constexpr size_t packetSize6 = 1232;
constexpr size_t packetBuffer = 1500;
// Packets gathered into one send at most, within what the pacer allows.
constexpr size_t burstPackets = 64;
// Receives taken in one call, each up to the largest coalesced datagram.
constexpr size_t receiveBatch = 8;
constexpr size_t coalescedMax = 65536;

std::string cidKey(const uint8_t* data, size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

void randomCid(ngtcp2_cid& cid) {
  cid.datalen = cidLength;
  randombytes_buf(cid.data, cid.datalen);
}

// The TLS session only knows the ref, so the lookup goes through the connection; that lets the
// session be set up before q exists.
ngtcp2_conn* connOfRef(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<connection*>(ref->user_data)->q;
}

base::Error sysError(const std::string& what) {
  return base::newError(what + ": " + std::strerror(errno));
}

namespace h2 = tessaline::proxy::hysteria2;

}  // namespace

// Each of the 8 receives in a batch has its own 65536-byte part of in_, 524288 bytes in all.
server::server(const nodeOptions& o, gnutls_certificate_credentials_t cred)
    : o_(o),
      cred_(cred),
      mute_(o.mute),
      burst_(packetBuffer, burstPackets),
      in_(receiveBatch * coalescedMax) {}

base::Error server::open() {
  if (sodium_init() < 0) return base::newError("libsodium did not initialise");
  if (o_.salamander) {
    auto m = tessaline::proxy::hysteria2::salamander::make(*o_.salamander);
    if (!m) return m.error();
    mask_ = std::move(*m);
  }
  addrinfo hints{};
  // Numeric only: a host name is refused here rather than looked up.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  std::string port = std::to_string(o_.port);
  if (getaddrinfo(o_.listen.c_str(), port.c_str(), &hints, &res) != 0 || res == nullptr)
    return base::newError("invalid listen address " + o_.listen);
  udp_ = socket(res->ai_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int rc = udp_ < 0 ? -1 : bind(udp_, res->ai_addr, res->ai_addrlen);
  freeaddrinfo(res);
  if (rc != 0) return sysError("bind " + o_.listen + ":" + port);
  int buf = 4 << 20;
  setsockopt(udp_, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  setsockopt(udp_, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  // Refused by an older kernel: each receive then holds one datagram.
  int on = 1;
  setsockopt(udp_, SOL_UDP, UDP_GRO, &on, sizeof on);
  // The bound address is the local end of each path given to ngtcp2.
  local_.len = sizeof local_.ss;
  getsockname(udp_, reinterpret_cast<sockaddr*>(&local_.ss), &local_.len);
  return {};
}

size_t server::maxPacket(const connection& c) const {
  size_t size = c.peer.ss.ss_family == AF_INET ? packetSize4 : packetSize6;
  // The salt travels in the same datagram, so the QUIC packet shrinks by its length and the size
  // on the wire stays the same with or without the mask.
  return size - (mask_ ? tessaline::proxy::hysteria2::salamanderSaltLength : 0);
}

// Recorded on both sides: byCid_ routes packets, and the connection's own list tells reap which
// routes to erase.
void server::addCid(connection* c, const ngtcp2_cid& cid) {
  std::string key = cidKey(cid.data, cid.datalen);
  byCid_[key] = c;
  c->cids.push_back(key);
}

void server::removeCid(const ngtcp2_cid& cid) {
  // The key stays in the connection's list; reap copes with entries that are no longer in the map.
  byCid_.erase(cidKey(cid.data, cid.datalen));
}

void server::sendTo(const sockAddr& to, const uint8_t* data, size_t len) {
  // A full socket buffer loses the packet, which QUIC recovers like loss.
  if (mask_) {
    auto wire = mask_->obfuscate({data, len});
    sendto(udp_, wire.data(), wire.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to.ss),
           to.len);
    return;
  }
  sendto(udp_, data, len, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to.ss), to.len);
}

void server::sendPacket(const connection& c, const uint8_t* data, size_t len) {
  sendTo(c.peer, data, len);
}

// Where ngtcp2 writes the next packet. With a mask, room for the salt is left in front, so
// queuePacket can seal the packet in place without a copy.
uint8_t* server::packetSlot() {
  return burst_.slot() + (mask_ ? h2::salamanderSaltLength : 0);
}

// Takes the n-byte packet just written at packetSlot(). False when no more
// may be written now: the burst is used up, or the socket is full.
bool server::queuePacket(size_t n) {
  size_t wire = n + (mask_ ? h2::salamanderSaltLength : 0);
  if (mask_) mask_->seal({burst_.slot(), wire});
  if (burst_.add(wire) && !sendBurst(false)) return false;
  // A packet that uses up the budget is already in the burst, so false means stop writing, not
  // that this packet failed.
  return --budget_ > 0;
}

bool server::sendBurst(bool all) {
  // socketFull_ follows the latest attempt; while it is set, run also polls for POLLOUT and flush
  // writes nothing new.
  socketFull_ = !burst_.send(
      [this](std::span<const uint8_t> run, size_t segment) { return sendRun(run, segment); }, all);
  return !socketFull_;
}

// One segmented send (UDP GSO); where the path cannot segment, the
// datagrams of the run in one sendmmsg.
h2::runSent server::sendRun(std::span<const uint8_t> run, size_t segment) {
  // Rounded up, as the last packet may be shorter: 3000 bytes in segments of 1252 make 3 packets,
  // of 1252, 1252 and 496 bytes.
  size_t packets = (run.size() + segment - 1) / segment;
  auto* to = const_cast<sockaddr*>(reinterpret_cast<const sockaddr*>(&burstPeer_.ss));
  if (packets > 1 && segmenting_) {
    iovec iov{const_cast<uint8_t*>(run.data()), run.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
    msghdr h{};
    h.msg_name = to;
    h.msg_namelen = burstPeer_.len;
    h.msg_iov = &iov;
    h.msg_iovlen = 1;
    h.msg_control = control;
    h.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&h);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    auto size = static_cast<uint16_t>(segment);
    std::memcpy(CMSG_DATA(c), &size, sizeof size);
    // The kernel cuts the run into datagrams, so it is accepted as a whole or not at all.
    if (sendmsg(udp_, &h, MSG_DONTWAIT) >= 0) return {packets, false};
    if (errno == EAGAIN || errno == ENOBUFS) return {0, true};
    // Other errors count the run as sent and leave QUIC to recover it as loss. These three are
    // taken as a refusal to segment: the same run goes on to sendmmsg below, and later runs skip
    // the attempt.
    if (errno != EIO && errno != EINVAL && errno != EOPNOTSUPP) return {packets, false};
    segmenting_ = false;
  }
  std::array<mmsghdr, burstPackets> msgs{};
  std::array<iovec, burstPackets> iov{};
  size_t n = std::min(packets, msgs.size());
  for (size_t k = 0; k < n; ++k) {
    size_t at = k * segment;
    iov[k] = {const_cast<uint8_t*>(run.data()) + at, std::min(segment, run.size() - at)};
    msgs[k].msg_hdr.msg_name = to;
    msgs[k].msg_hdr.msg_namelen = burstPeer_.len;
    msgs[k].msg_hdr.msg_iov = &iov[k];
    msgs[k].msg_hdr.msg_iovlen = 1;
  }
  size_t done = 0;
  while (done < n) {
    int r = sendmmsg(udp_, msgs.data() + done, static_cast<unsigned>(n - done), MSG_DONTWAIT);
    // Reports how many datagrams went before the socket filled, so the caller can tell them from
    // the remainder.
    if (r < 0 && (errno == EAGAIN || errno == ENOBUFS)) return {done, true};
    if (r <= 0) return {packets, false};
    done += static_cast<size_t>(r);
  }
  return {packets, false};
}

void server::resetToken(uint8_t* token, const ngtcp2_cid& cid) const {
  // The token depends only on the secret and the ID, so sendReset can compute the one accept
  // announced without keeping any record of the connection.
  ngtcp2_crypto_generate_stateless_reset_token(
      token, reinterpret_cast<const uint8_t*>(o_.resetSecret.data()), o_.resetSecret.size(), &cid);
}

// A short-header packet of a connection this node does not know: smaller
// than what came, so it can never amplify.
void server::sendReset(const ngtcp2_version_cid& vc, size_t received, const sockAddr& to) {
  constexpr size_t minimum = 41;
  // Version 0 marks a short header here. An ID of another length cannot be one that randomCid
  // made, so no token would match it.
  if (vc.version != 0 || received <= minimum || vc.dcidlen != cidLength) return;
  ngtcp2_cid cid;
  ngtcp2_cid_init(&cid, vc.dcid, vc.dcidlen);
  uint8_t token[NGTCP2_STATELESS_RESET_TOKENLEN];
  resetToken(token, cid);
  std::array<uint8_t, 64> rand;
  randombytes_buf(rand.data(), rand.size());
  std::array<uint8_t, 128> out;
  // One byte less than what came, and 64 at most: 50 received bytes are answered with 49, 1200
  // with 64. The random part fills what the token and the first byte leave.
  size_t len = std::min<size_t>(received - 1, 64);
  ngtcp2_ssize n = ngtcp2_pkt_write_stateless_reset(out.data(), len, token, rand.data(),
                                                    len - NGTCP2_STATELESS_RESET_TOKENLEN - 1);
  if (n > 0) sendTo(to, out.data(), static_cast<size_t>(n));
}

// Builds the TLS session and QUIC state for a client's first packet, which the caller must still
// feed in. On failure it returns null and the connection's destructor frees what was made so far.
connection* server::accept(const ngtcp2_pkt_hd& hd, const sockAddr& from) {
  auto c = std::make_unique<connection>();
  c->srv = this;
  c->peer = from;
  c->ref.get_conn = connOfRef;
  // This address must stay put, as both GnuTLS and ngtcp2 keep it. conns_ holds owning pointers,
  // so growing the vector does not move the connection.
  c->ref.user_data = c.get();
  static constexpr char priority[] = "NORMAL:-VERS-ALL:+VERS-TLS1.3";
  // QUIC does without TLS's EndOfEarlyData message, hence the second flag.
  if (gnutls_init(&c->tls, GNUTLS_SERVER | GNUTLS_NO_END_OF_EARLY_DATA) != 0 ||
      gnutls_priority_set_direct(c->tls, priority, nullptr) != 0 ||
      ngtcp2_crypto_gnutls_configure_server_session(c->tls) != 0 ||
      gnutls_credentials_set(c->tls, GNUTLS_CRD_CERTIFICATE, cred_) != 0)
    return nullptr;
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>("h3")), 2};
  // Mandatory: a client that does not offer "h3" fails the handshake.
  gnutls_alpn_set_protocols(c->tls, &alpn, 1, GNUTLS_ALPN_MANDATORY);
  gnutls_session_set_ptr(c->tls, &c->ref);
  ngtcp2_path_storage_init(&c->path, reinterpret_cast<const ngtcp2_sockaddr*>(&local_.ss),
                           local_.len, reinterpret_cast<const ngtcp2_sockaddr*>(&from.ss), from.len,
                           nullptr);

  ngtcp2_callbacks cb{};
  setCallbacks(cb);
  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = timestamp();
  settings.cc_algo = NGTCP2_CC_ALGO_BBR;
  settings.max_tx_udp_payload_size = maxPacket(*c);
  // With neither path probing nor payload shaping, maxPacket remains the size packets are written
  // to.
  settings.no_pmtud = 1;
  settings.no_tx_udp_payload_size_shaping = 1;
  settings.max_window = connectionWindow;
  settings.max_stream_window = streamWindow;
  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = streamWindow;
  params.initial_max_stream_data_bidi_remote = streamWindow;
  params.initial_max_stream_data_uni = streamWindow;
  params.initial_max_data = connectionWindow;
  params.initial_max_streams_bidi = 1000;
  params.initial_max_streams_uni = 16;
  params.max_idle_timeout = 60 * NGTCP2_SECONDS;
  params.max_datagram_frame_size = 65535;
  // The client compares this with the ID it chose for its first packet and gives up the handshake
  // if they differ.
  params.original_dcid = hd.dcid;
  ngtcp2_cid scid;
  randomCid(scid);
  params.stateless_reset_token_present = 1;
  resetToken(params.stateless_reset_token, scid);
  if (ngtcp2_conn_server_new(&c->q, &hd.scid, &scid, &c->path.path, hd.version, &cb, &settings,
                             &params, nullptr, c.get()) != 0)
    return nullptr;
  ngtcp2_conn_set_tls_native_handle(c->q, c->tls);
  // The client addresses the ID it picked itself until it has learnt scid. Without this entry,
  // another of its first packets would open a second connection.
  addCid(c.get(), hd.dcid);
  addCid(c.get(), scid);
  conns_.push_back(std::move(c));
  return conns_.back().get();
}

void server::closeConnection(connection& c, int liberr, bool application) {
  if (c.dead) return;
  // Set before anything is sent, so a second call does nothing. The object lives until reap, and
  // callers may go on using their reference this round.
  c.dead = true;
  // A muted node drops the connection without a word; one already closing or draining needs no
  // further close packet.
  if (mute_ || ngtcp2_conn_is_in_closing_period(c.q) || ngtcp2_conn_is_in_draining_period(c.q))
    return;
  ngtcp2_connection_close_error cc;
  ngtcp2_connection_close_error_default(&cc);
  if (application)
    ngtcp2_connection_close_error_set_application_error(&cc, 0x100, nullptr, 0);
  else if (liberr == NGTCP2_ERR_CRYPTO)
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&cc, ngtcp2_conn_get_tls_alert(c.q),
                                                                nullptr, 0);
  else
    ngtcp2_connection_close_error_set_transport_error_liberr(&cc, liberr, nullptr, 0);
  std::array<uint8_t, 1500> out;
  ngtcp2_pkt_info pi{};
  ngtcp2_ssize w = ngtcp2_conn_write_connection_close(c.q, nullptr, &pi, out.data(), maxPacket(c),
                                                      &cc, timestamp());
  if (w > 0) sendPacket(c, out.data(), static_cast<size_t>(w));
}

void server::readPacket(connection& c, const uint8_t* data, size_t len, const sockAddr& from) {
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_init(&ps, reinterpret_cast<const ngtcp2_sockaddr*>(&local_.ss), local_.len,
                           reinterpret_cast<const ngtcp2_sockaddr*>(&from.ss), from.len, nullptr);
  ngtcp2_pkt_info pi{};
  // The callbacks run inside this call, so streams, sessions and even the connection's dead flag
  // may have changed when it returns.
  int rv = ngtcp2_conn_read_pkt(c.q, &ps.path, &pi, data, len, timestamp());
  if (rv == 0) return;
  // In these cases the peer needs no answer, so the connection just ends; other errors are
  // reported in a close packet.
  if (rv == NGTCP2_ERR_DRAINING || rv == NGTCP2_ERR_CLOSING || rv == NGTCP2_ERR_DROP_CONN) {
    c.dead = true;
    return;
  }
  closeConnection(c, rv, false);
}

void server::readDatagram(std::span<uint8_t> wire, const sockAddr& from) {
  // Checked after the receive, so a muted node still empties its socket and poll does not keep
  // waking for the same packets.
  if (mute_) return;
  std::span<uint8_t> pkt = wire;
  if (mask_) {
    pkt = mask_->open(wire);
    if (pkt.empty()) return;
  }
  ngtcp2_version_cid vc;
  if (ngtcp2_pkt_decode_version_cid(&vc, pkt.data(), pkt.size(), cidLength) != 0) return;
  connection* c = nullptr;
  if (auto it = byCid_.find(cidKey(vc.dcid, vc.dcidlen)); it != byCid_.end()) {
    c = it->second;
  } else {
    ngtcp2_pkt_hd hd;
    // Only a packet that can begin a connection passes. Anything else with an unknown ID may
    // belong to an earlier run and is considered for a reset.
    if (ngtcp2_accept(&hd, pkt.data(), pkt.size()) != 0) {
      sendReset(vc, pkt.size(), from);
      return;
    }
    c = accept(hd, from);
  }
  // A dead connection keeps its routes until reap, so packets later in the same batch can still
  // find it.
  if (c != nullptr && !c->dead) readPacket(*c, pkt.data(), pkt.size(), from);
}

// Several receives a call, each perhaps several datagrams of one sender
// coalesced (UDP GRO), the size of each but the last in its control data.
void server::readPackets() {
  std::array<mmsghdr, receiveBatch> msgs{};
  std::array<iovec, receiveBatch> iov{};
  std::array<sockAddr, receiveBatch> from{};
  alignas(cmsghdr) std::array<std::array<char, CMSG_SPACE(sizeof(int))>, receiveBatch> control{};
  // Counts datagrams, not calls, and is tested between batches, so one call may pass 512 somewhat.
  // What is left stays readable for the next round, and timers and targets get their turn.
  for (size_t taken = 0; taken < 512;) {
    for (size_t k = 0; k < receiveBatch; ++k) {
      iov[k] = {in_.data() + k * coalescedMax, coalescedMax};
      // Rebuilt for each batch, because recvmmsg overwrites the address and control lengths with
      // what it received.
      msgs[k] = {};
      msgs[k].msg_hdr.msg_name = &from[k].ss;
      msgs[k].msg_hdr.msg_namelen = sizeof from[k].ss;
      msgs[k].msg_hdr.msg_iov = &iov[k];
      msgs[k].msg_hdr.msg_iovlen = 1;
      msgs[k].msg_hdr.msg_control = control[k].data();
      msgs[k].msg_hdr.msg_controllen = control[k].size();
    }
    int got = recvmmsg(udp_, msgs.data(), receiveBatch, MSG_DONTWAIT, nullptr);
    if (got <= 0) return;
    for (size_t k = 0; k < static_cast<size_t>(got); ++k) {
      from[k].len = msgs[k].msg_hdr.msg_namelen;
      size_t len = msgs[k].msg_len, segment = len;
      for (cmsghdr* c = CMSG_FIRSTHDR(&msgs[k].msg_hdr); c; c = CMSG_NXTHDR(&msgs[k].msg_hdr, c)) {
        int size = 0;
        if (c->cmsg_level != SOL_UDP || c->cmsg_type != UDP_GRO) continue;
        std::memcpy(&size, CMSG_DATA(c), sizeof size);
        // Without this message the receive is one datagram. A segment of 0 would keep the loop
        // below from advancing.
        if (size > 0) segment = static_cast<size_t>(size);
      }
      uint8_t* base = in_.data() + k * coalescedMax;
      // With 2500 bytes and a segment of 1200, the datagrams start at 0, 1200 and 2400, the last
      // holding 100 bytes.
      for (size_t at = 0; at < len; at += segment, ++taken)
        readDatagram({base + at, std::min(segment, len - at)}, from[k]);
      if (len == 0) readDatagram({base, 0}, from[k]);
    }
  }
}

bool server::flushDatagrams(connection& c, ngtcp2_tstamp ts) {
  for (int i = 0; i < 256 && budget_ > 0 && !c.datagramsOut.empty(); ++i) {
    uint8_t* buf = packetSlot();
    int accepted = 0;
    ngtcp2_vec v{c.datagramsOut.front().data(), c.datagramsOut.front().size()};
    ngtcp2_pkt_info pi{};
    ngtcp2_ssize n = ngtcp2_conn_writev_datagram(c.q, nullptr, &pi, buf, maxPacket(c), &accepted,
                                                 NGTCP2_WRITE_DATAGRAM_FLAG_NONE, 0, &v, 1, ts);
    // The peer takes no datagrams, or none this large. Trying again would not help, so it is
    // dropped and the queue moves on.
    if (n == NGTCP2_ERR_INVALID_ARGUMENT || n == NGTCP2_ERR_INVALID_STATE) {
      c.datagramsOut.pop_front();
      continue;
    }
    if (n < 0) return false;
    // A packet may go out filled with other frames and without the datagram, which then stays
    // first in the queue.
    if (accepted) c.datagramsOut.pop_front();
    if (n == 0 || !queuePacket(static_cast<size_t>(n))) break;
  }
  return true;
}

namespace {

// Takes turns between streams: with 0, 4 and 8 pending and 4 served last, the search runs 8, 0, 4.
// One busy stream thus cannot starve the others.
rawStream* nextPending(connection& c) {
  auto pick = [](auto from, auto to) -> rawStream* {
    for (auto it = from; it != to; ++it)
      if (it->second->pending()) return it->second.get();
    return nullptr;
  };
  auto mid = c.streams.upper_bound(c.lastServed);
  rawStream* s = pick(mid, c.streams.end());
  if (s == nullptr) s = pick(c.streams.begin(), mid);
  if (s != nullptr) c.lastServed = s->id;
  return s;
}

// Points v at the unsent bytes without copying. With chunksBase 100, chunks of 50 and 30 bytes and
// sent at 120, the first entry skips 20 and holds 30 bytes, the second all 30.
size_t fillVec(const rawStream& s, ngtcp2_vec* v, size_t n) {
  size_t count = 0;
  uint64_t at = s.chunksBase;
  for (const auto& ch : s.chunks) {
    if (count == n) break;
    uint64_t end = at + ch.size();
    if (end > s.sent) {
      size_t skip = static_cast<size_t>(s.sent > at ? s.sent - at : 0);
      v[count++] = {const_cast<uint8_t*>(ch.data()) + skip, ch.size() - skip};
    }
    at = end;
  }
  return count;
}

void account(rawStream& s, ngtcp2_ssize n, bool fin) {
  if (n < 0) return;
  s.sent += static_cast<uint64_t>(n);
  // The library may take only part of the data offered, and then the FIN did not go either.
  if (fin && s.sent == s.written) s.finSent = true;
}

}  // namespace

bool server::flushStreams(connection& c, ngtcp2_tstamp ts) {
  for (int i = 0; i < 4096 && budget_ > 0; ++i) {
    uint8_t* buf = packetSlot();
    int64_t id = -1;
    int fin = 0;
    std::array<nghttp3_vec, 16> hv{};
    std::array<ngtcp2_vec, 16> ov{};
    const ngtcp2_vec* vec = nullptr;
    size_t count = 0;
    rawStream* s = nullptr;
    if (c.h3 != nullptr) {
      nghttp3_ssize n = nghttp3_conn_writev_stream(c.h3, &id, &fin, hv.data(), hv.size());
      if (n < 0) return false;
      count = static_cast<size_t>(n);
      vec = reinterpret_cast<const ngtcp2_vec*>(hv.data());
    }
    // HTTP/3 goes first; raw streams are asked only when it has nothing to write.
    if (id < 0 && (s = nextPending(c)) != nullptr) {
      id = s->id;
      count = fillVec(*s, ov.data(), ov.size());
      vec = ov.data();
      uint64_t queued = 0;
      for (size_t k = 0; k < count; ++k) queued += ov[k].len;
      // The end is announced only if these vectors reach it. A stream with 20 unsent chunks fills
      // all 16 entries, so its FIN waits for a later pass.
      fin = s->finQueued && s->sent + queued == s->written;
    }
    // MORE lets frames of several streams share a packet. Until it is complete, the call returns
    // NGTCP2_ERR_WRITE_MORE and the next pass must continue in the same buffer, which packetSlot
    // still returns as nothing was queued.
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE | (fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0);
    ngtcp2_ssize used = -1;
    ngtcp2_pkt_info pi{};
    // Also called with id -1, when no stream has data: it completes a packet begun earlier and
    // sends acknowledgements and other control frames.
    ngtcp2_ssize n = ngtcp2_conn_writev_stream(c.q, nullptr, &pi, buf, maxPacket(c), &used, flags,
                                               id, vec, count, ts);
    if (n < 0) {
      switch (n) {
        // Marking the stream makes the next pass choose another; otherwise the loop would meet the
        // same refusal until its limit.
        case NGTCP2_ERR_STREAM_DATA_BLOCKED:
          if (s)
            s->blocked = true;
          else
            nghttp3_conn_block_stream(c.h3, id);
          continue;
        case NGTCP2_ERR_STREAM_SHUT_WR:
        case NGTCP2_ERR_STREAM_NOT_FOUND:
          if (s)
            s->gone = true;
          else
            nghttp3_conn_shutdown_stream_write(c.h3, id);
          continue;
        case NGTCP2_ERR_WRITE_MORE:
          if (s)
            account(*s, used, fin);
          else if (nghttp3_conn_add_write_offset(c.h3, id, static_cast<size_t>(used)) != 0)
            return false;
          continue;
        default:
          return false;
      }
    }
    // -1 means no stream frame was written. 0 still counts, since a FIN can go without data.
    if (used >= 0) {
      if (s)
        account(*s, used, fin);
      else if (id >= 0 && nghttp3_conn_add_write_offset(c.h3, id, static_cast<size_t>(used)) != 0)
        return false;
    }
    if (n == 0 || !queuePacket(static_cast<size_t>(n))) break;
  }
  return true;
}

// One burst as the pacer allows it. What a full socket refused before goes
// first; until it went, nothing new is written.
void server::flush(connection& c) {
  if (c.dead) return;
  // The leftover may belong to another connection and is addressed through burstPeer_, so it must
  // be gone before that changes.
  if (burst_.pending() > 0 && !sendBurst(true)) return;
  burstPeer_ = c.peer;
  ngtcp2_tstamp ts = timestamp();
  size_t quantum = ngtcp2_conn_get_send_quantum(c.q) / maxPacket(c);
  // At least one packet, so a small quantum cannot stall the connection, and no more than a burst
  // holds: a quantum of 12520 bytes at 1252 a packet allows 10.
  budget_ = std::clamp<size_t>(quantum, 1, burstPackets);
  bool ok = flushDatagrams(c, ts) && (budget_ == 0 || socketFull_ || flushStreams(c, ts));
  if (!socketFull_) sendBurst(true);
  // Tells the pacer when this burst left, from which it sets the time of the next; timeout sees
  // that through the expiry.
  ngtcp2_conn_update_pkt_tx_time(c.q, ts);
  // The budget, not a lack of data, ended the writing, so run polls without waiting.
  if (budget_ == 0) moreToWrite_ = true;
  if (!ok) closeConnection(c, NGTCP2_ERR_INTERNAL, false);
}

void server::expire(connection& c) {
  if (c.dead) return;
  expireSessions(c);
  ngtcp2_tstamp now = timestamp();
  if (ngtcp2_conn_get_expiry(c.q) > now) return;
  int rv = ngtcp2_conn_handle_expiry(c.q, now);
  // After these two there is no one to notify, so no close packet is sent.
  if (rv == NGTCP2_ERR_IDLE_CLOSE || rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT)
    c.dead = true;
  else if (rv != 0)
    closeConnection(c, rv, false);
}

// To the nanosecond: the pacer's next packet is often due in less than the
// millisecond a poll timeout would round it up to.
timespec server::timeout() const {
  ngtcp2_tstamp now = timestamp();
  // One second at most, so that expire looks at the UDP sessions even when no QUIC timer is near.
  uint64_t wait = NGTCP2_SECONDS;
  for (const auto& c : conns_) {
    ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(c->q);
    wait = expiry <= now ? 0 : std::min<uint64_t>(wait, expiry - now);
  }
  return {static_cast<time_t>(wait / NGTCP2_SECONDS), static_cast<long>(wait % NGTCP2_SECONDS)};
}

// Both vectors grow in step, which lets run match them by position. Entries name streams and
// sessions by ID, since servicing one may remove another before its turn.
void server::collectWatches(std::vector<pollfd>& fds, std::vector<watch>& watches) {
  for (auto& c : conns_) {
    if (c->dead) continue;
    for (auto& [id, s] : c->streams) {
      short ev = targetEvents(*s);
      // A socket with nothing to wait for is left out, because poll would report its errors and
      // hang-ups regardless and wake the loop again and again.
      if (s->fd >= 0 && ev != 0) {
        fds.push_back({s->fd, ev, 0});
        watches.push_back({c.get(), id, 0});
      }
    }
    for (auto& [id, u] : c->sessions) {
      fds.push_back({u->fd, POLLIN, 0});
      watches.push_back({c.get(), -1, id});
    }
  }
}

void server::serviceWatch(const watch& w, short revents) {
  connection& c = *w.c;
  if (c.dead) return;
  if (w.stream >= 0) {
    if (rawStream* s = c.raw(w.stream)) serviceTarget(c, *s, revents);
    return;
  }
  auto it = c.sessions.find(w.session);
  if (it != c.sessions.end()) serviceSession(c, w.session, *it->second);
}

void server::reap() {
  auto it = std::remove_if(conns_.begin(), conns_.end(), [&](const std::unique_ptr<connection>& c) {
    if (!c->dead) return false;
    for (const auto& key : c->cids) {
      // The ID may have been retired already, so a route is erased only if it still leads to this
      // connection.
      auto at = byCid_.find(key);
      if (at != byCid_.end() && at->second == c.get()) byCid_.erase(at);
    }
    return true;
  });
  conns_.erase(it, conns_.end());
}

base::Error server::run(int signalFd) {
  for (;;) {
    // POLLOUT only while a send is held up: a socket with room is always writable, and poll would
    // never sleep.
    short udpEvents = POLLIN | (socketFull_ ? POLLOUT : 0);
    std::vector<pollfd> fds{{signalFd, POLLIN, 0}, {udp_, udpEvents, 0}};
    std::vector<watch> watches;
    collectWatches(fds, watches);
    // A burst used up may leave more to write at once.
    timespec wait = moreToWrite_ && !socketFull_ ? timespec{} : timeout();
    moreToWrite_ = false;
    if (ppoll(fds.data(), fds.size(), &wait, nullptr) < 0 && errno != EINTR)
      return sysError("poll");
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo si{};
      if (read(signalFd, &si, sizeof si) == sizeof si) {
        // SIGINT and SIGTERM end the loop as a success.
        if (si.ssi_signo != SIGUSR1) return {};
        mute_ = !mute_;
        std::printf("hysteria2-node: %s\n", mute_ ? "muted" : "answering");
        std::fflush(stdout);
      }
    }
    if (fds[1].revents & POLLIN) readPackets();
    for (size_t k = 0; k < watches.size(); ++k)
      if (fds[k + 2].revents != 0) serviceWatch(watches[k], fds[k + 2].revents);
    for (auto& c : conns_) {
      // Timers run while muted too, so connections still time out; only the writing is held back.
      expire(*c);
      if (o_.dropAfter != 0 && c->relayed >= o_.dropAfter && !c->dead) {
        closeConnection(*c, 0, true);
        std::printf("hysteria2-node: dropped a connection after %llu bytes\n",
                    static_cast<unsigned long long>(c->relayed));
        std::fflush(stdout);
      }
      if (!mute_) flush(*c);
    }
    reap();
  }
}

base::Error serve(const nodeOptions& o, gnutls_certificate_credentials_t cred, int signalFd) {
  server s(o, cred);
  if (base::Error e = s.open()) return e;
  std::printf("hysteria2-node: listening on %s port %u\n", o.listen.c_str(), unsigned(o.port));
  // Flushed at once, because output to a pipe is buffered and a test waiting for this line would
  // otherwise not see it.
  std::fflush(stdout);
  return s.run(signalFd);
}

}  // namespace hy2node
