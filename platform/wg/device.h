// The tunnel device: peers, handshakes, the packet path between a TUN and a UDP bind, and its
// text configuration interface.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "platform/wg/allowed_ips.h"
#include "platform/wg/batch_pipe.h"
#include "platform/wg/bind.h"
#include "platform/wg/cookie.h"
#include "platform/wg/logger.h"
#include "platform/wg/noise.h"
#include "platform/wg/obfuscation.h"
#include "platform/wg/tun.h"
#include "platform/wg/uapi_parse.h"

namespace wg {

struct Peer;

// The device's time: what its timers read, and when their next round is due.
class DeviceClock {
 public:
  virtual ~DeviceClock() = default;
  virtual Clock::time_point now() = 0;
  // Returns when the next round of timers is due; false once stop is requested.
  virtual bool nextRound(std::stop_token stop) = 0;
};

// The steady clock, with a round every 50 ms.
std::shared_ptr<DeviceClock> steadyDeviceClock();

struct DeviceOptions {
  // Tests put in a clock they move by hand; none is the steady clock.
  std::shared_ptr<DeviceClock> clock;
  // Handshake messages per second above which the device answers with cookies first.
  uint32_t handshakeLoadLimit = 64;
};

class Device {
 public:
  Device(std::shared_ptr<Tun> tun, std::shared_ptr<Bind> bind, Logger logger,
         DeviceOptions options = {});
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // The "set" operation of the text interface: lines "key=value", all or nothing.
  base::Error IpcSet(std::string_view text);
  // The "get" operation: the device state as "key=value" lines.
  base::Result<std::string> IpcGet();
  base::Error Up();
  base::Error Down();
  // Stops the device and closes its bind and TUN; safe to call twice.
  void Close();
  bool isClosed() const;
  // Waits until Close.
  void wait();
  // One request of a control socket ("set=1\n..." or "get=1\n"), answered with "errno=N".
  std::string handleControlRequest(std::string_view request);
  uint16_t listenPort() const;

 private:
  friend struct PeerAccess;
  using PeerPtr = std::shared_ptr<Peer>;
  struct IndexEntry {
    PeerPtr peer;
    std::shared_ptr<Keypair> keypair;  // none while the index names a handshake
  };

  struct TunSlot {
    std::vector<uint8_t> storage;
    std::vector<PacketBuf> bufs;
    size_t headroom = 0;
    size_t count = 0;
  };
  struct UdpSlot {
    std::vector<uint8_t> storage;
    std::vector<Datagram> msgs;
    size_t count = 0;
  };

  Clock::time_point now() const;
  // TUN reads and UDP receives run on their own threads; sealing and opening on the next.
  void tunLoop();
  void sealLoop();
  void sealSlot(TunSlot& slot, std::vector<Datagram>& out);
  void udpLoop(BatchPipe<UdpSlot>* pipe);
  void openLoop(BatchPipe<UdpSlot>* pipe);
  void timerLoop(std::stop_token stop);
  void stopThreads();

  // Packet path.
  void sendBatch(Peer& peer, PacketBuf* bufs, size_t count, size_t offset, const Obfuscation& obf,
                 std::vector<Datagram>& out);
  void receiveDatagram(Datagram& d, const Obfuscation& obf, std::vector<PacketBuf>& toTun);
  void handleInitiation(uint8_t* msg, const Endpoint& from, const Obfuscation& obf, bool underLoad);
  void handleResponse(uint8_t* msg, const Endpoint& from, const Obfuscation& obf, bool underLoad);
  void handleCookie(uint8_t* msg);
  // Checks a handshake's macs; under load one without a valid mac2 gets a cookie reply instead.
  bool admitHandshake(Bytes whole, const Endpoint& from, const Obfuscation& obf, bool underLoad);
  void sendCookieReply(Bytes msg, const Endpoint& from, const Obfuscation& obf);
  bool underLoad();

  // Handshake and timers; the peer lock is held by the caller where noted.
  // With renewing, only while that keypair is still the current one.
  void sendInitiation(const PeerPtr& peer, bool retry, const Keypair* renewing = nullptr);
  void sendKeepalive(const PeerPtr& peer);
  void flushStaged(const PeerPtr& peer);
  void markSent(Peer& peer, bool data);
  void sendRaw(const PeerPtr& peer, uint8_t* data, size_t size, const Endpoint& to);
  void tickPeer(const PeerPtr& peer, Clock::time_point t);
  uint32_t newIndex(const PeerPtr& peer, std::shared_ptr<Keypair> kp);
  void dropIndex(uint32_t index);
  void clearPeerKeys(Peer& peer);  // peer lock held
  void removePeerLocked(const PeerPtr& peer);

  // The "set" operation, parsed and checked.
  base::Error applySet(const SetRequest& req);
  base::Error moveListenPort(uint16_t port);
  // The changes that cannot fail; returns the peers to announce.
  std::vector<PeerPtr> applyConfig(const SetRequest& req);
  void setPrivateKeyLocked(const Key& key);
  bool applyPeerChangeLocked(const PeerChange& change);
  PeerPtr findPeerLocked(const Key& publicKey) const;
  std::shared_ptr<const Obfuscation> obfuscation() const;

  std::shared_ptr<Tun> tun_;
  std::shared_ptr<Bind> bind_;
  Logger log_;
  DeviceOptions options_;

  std::mutex setMu_;              // serialises "set" operations, outermost lock
  mutable std::shared_mutex mu_;  // configuration
  Identity identity_;
  CookieChecker cookieChecker_;
  uint16_t listenPort_ = 0;
  uint16_t boundPort_ = 0;
  uint32_t fwmark_ = 0;
  std::shared_ptr<const Obfuscation> obf_;
  std::vector<PeerPtr> peers_;  // in configuration order
  AllowedIps<Peer*> allowed_;

  std::shared_mutex indexMu_;
  std::unordered_map<uint32_t, IndexEntry> index_;

  std::mutex loadMu_;
  Clock::time_point loadWindow_{};
  uint32_t loadCount_ = 0;
  std::atomic<uint32_t> signatureCounter_{0};

  mutable std::mutex stateMu_;
  std::condition_variable stateCv_;
  bool up_ = false;
  bool closed_ = false;
  bool stopping_ = false;
  std::unique_ptr<BatchPipe<TunSlot>> outPipe_;
  std::unique_ptr<BatchPipe<UdpSlot>> inPipe_;
  std::thread tunThread_, sealThread_, udpThread_, openThread_;
  std::jthread timerThread_;
  std::mutex upMu_;  // serialises Up, Down and Close
};

}  // namespace wg
