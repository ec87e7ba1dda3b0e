// The node's one UDP socket and the connections behind it, run by a single
// poll loop: every library call happens on that thread.
#pragma once

#include <poll.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/proxy/hysteria2/salamander.h"
#include "testbed/hysteria2-node/connection.h"
#include "testbed/hysteria2-node/node.h"

namespace hy2node {

class server {
 public:
  server(const nodeOptions& o, gnutls_certificate_credentials_t cred)
      : o_(o), cred_(cred), mute_(o.mute) {}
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
  connection* accept(const ngtcp2_pkt_hd& hd, const sockAddr& from);
  void readPacket(connection& c, const uint8_t* data, size_t len, const sockAddr& from);
  void flush(connection& c);
  bool flushDatagrams(connection& c, uint8_t* buf, ngtcp2_tstamp ts);
  bool flushStreams(connection& c, uint8_t* buf, ngtcp2_tstamp ts);
  void sendPacket(const connection& c, const uint8_t* data, size_t len);
  void sendTo(const sockAddr& to, const uint8_t* data, size_t len);
  void sendReset(const ngtcp2_version_cid& vc, size_t received, const sockAddr& to);
  void closeConnection(connection& c, int liberr, bool application);
  void expire(connection& c);
  void collectWatches(std::vector<pollfd>& fds, std::vector<watch>& watches);
  void serviceWatch(const watch& w, short revents);
  int timeoutMs() const;
  void reap();

  nodeOptions o_;
  gnutls_certificate_credentials_t cred_;
  std::optional<tessaline::proxy::hysteria2::salamander> mask_;
  int udp_ = -1;
  sockAddr local_;
  bool mute_ = false;
  std::map<std::string, connection*> byCid_;
  std::vector<std::unique_ptr<connection>> conns_;
};

// What the streams and sessions of a connection do, in streams.cpp.
void setCallbacks(ngtcp2_callbacks& cb);
int startHttp3(connection& c);
void serviceTarget(connection& c, rawStream& s, short revents);
short targetEvents(const rawStream& s);
void serviceSession(connection& c, uint32_t id, udpSession& s);
void expireSessions(connection& c);

}  // namespace hy2node
