// The node's one UDP socket and the connections behind it, run by a single
// poll loop: every library call happens on that thread.
#pragma once

#include <poll.h>

#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/proxy/hysteria2/packet_burst.h"
#include "platform/proxy/hysteria2/salamander.h"
#include "testbed/hysteria2-node/connection.h"
#include "testbed/hysteria2-node/node.h"

namespace hy2node {

class server {
 public:
  server(const nodeOptions& o, gnutls_certificate_credentials_t cred);
  base::Error open();
  base::Error run(int signalFd);

  // Used by the connection's callbacks.
  const nodeOptions& options() const { return o_; }
  void addCid(connection* c, const ngtcp2_cid& cid);
  void removeCid(const ngtcp2_cid& cid);
  size_t maxPacket(const connection& c) const;
  void resetToken(uint8_t* token, const ngtcp2_cid& cid) const;

 private:
  struct watch {
    connection* c;
    int64_t stream;    // -1: a UDP session
    uint32_t session;  // when stream is -1
  };

  void readPackets();
  void readDatagram(std::span<uint8_t> wire, const sockAddr& from);
  connection* accept(const ngtcp2_pkt_hd& hd, const sockAddr& from);
  void readPacket(connection& c, const uint8_t* data, size_t len, const sockAddr& from);
  void flush(connection& c);
  bool flushDatagrams(connection& c, ngtcp2_tstamp ts);
  bool flushStreams(connection& c, ngtcp2_tstamp ts);
  uint8_t* packetSlot();
  bool queuePacket(size_t n);
  bool sendBurst(bool all);
  tessaline::proxy::hysteria2::runSent sendRun(std::span<const uint8_t> run, size_t segment);
  void sendPacket(const connection& c, const uint8_t* data, size_t len);
  void sendTo(const sockAddr& to, const uint8_t* data, size_t len);
  void sendReset(const ngtcp2_version_cid& vc, size_t received, const sockAddr& to);
  void closeConnection(connection& c, int liberr, bool application);
  void expire(connection& c);
  void collectWatches(std::vector<pollfd>& fds, std::vector<watch>& watches);
  void serviceWatch(const watch& w, short revents);
  timespec timeout() const;
  void reap();

  nodeOptions o_;
  gnutls_certificate_credentials_t cred_;
  std::optional<tessaline::proxy::hysteria2::salamander> mask_;
  int udp_ = -1;
  sockAddr local_;
  bool mute_ = false;
  std::map<std::string, connection*> byCid_;
  std::vector<std::unique_ptr<connection>> conns_;
  // The packets of one connection's flush, sent in as few calls as their
  // sizes allow; what a full socket refused waits here with its peer.
  tessaline::proxy::hysteria2::packetBurst burst_;
  sockAddr burstPeer_;
  size_t budget_ = 0;
  bool socketFull_ = false;
  bool moreToWrite_ = false;  // a flush used its whole burst
  bool segmenting_ = true;
  std::vector<uint8_t> in_;  // the receive buffers, coalesced datagrams each
};

// What the streams and sessions of a connection do, in streams.cpp.
void setCallbacks(ngtcp2_callbacks& cb);
int startHttp3(connection& c);
void serviceTarget(connection& c, rawStream& s, short revents);
short targetEvents(const rawStream& s);
void serviceSession(connection& c, uint32_t id, udpSession& s);
void expireSessions(connection& c);

}  // namespace hy2node
