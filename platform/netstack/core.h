// Inner state of one stack instance: its connections are sharded over Cores
// by flow hash, each guarded by its own Core::mu and run by its own input and
// timer threads; what the shards share is in Shared, with locks of its own
// that are taken after a Core's, never before. A Core's input and output
// queues have locks of their own too, taken last: the TUN's reader and
// writer never wait for a shard's connections.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <type_traits>
#include <vector>

#include "platform/netstack/congestion.h"
#include "platform/netstack/packet.h"
#include "platform/netstack/pages.h"
#include "platform/netstack/reassembly.h"
#include "platform/netstack/stack.h"
#include "platform/netstack/syncookie.h"

namespace netstack::detail {

struct FourTuple {
  Endpoint local, remote;
  auto operator<=>(const FourTuple&) const = default;
};

// Bytes held in socket buffers by the whole stack, against one limit.
struct MemoryBudget {
  // Each socket may always hold this much, so no connection starves.
  static constexpr size_t kFloor = 64 << 10;
  size_t limit = 0, used = 0, peak = 0;
  size_t room() const { return used < limit ? limit - used : 0; }
  // What a socket already holding `held` bytes may add.
  size_t grant(size_t held) const { return std::max(room(), held < kFloor ? kFloor - held : 0); }
  void add(size_t n) {
    used += n;
    peak = std::max(peak, used);
  }
  void sub(size_t n) { used -= std::min(n, used); }
};

// A ring of bytes that grows on demand up to a fixed limit, its storage
// counted against a budget.
class ByteRing {
 public:
  ByteRing(size_t limit, MemoryBudget& budget) : limit_(limit), budget_(budget) {}
  // The owner releases the storage under the stack's lock before that.
  ~ByteRing() {
    if (cap_) budget_.sub(cap_);
  }
  ByteRing(const ByteRing&) = delete;
  ByteRing& operator=(const ByteRing&) = delete;
  size_t capacity() const { return cap_; }
  // The storage peek points into: kept alive by a segment built after the
  // lock is let go, even once the ring has grown or given it back.
  std::shared_ptr<const PageBuffer> storage() const { return buf_; }
  // Gives the storage back once nothing is held.
  void release();
  size_t size() const { return size_; }
  size_t limit() const { return limit_; }
  // Raises the limit (never lowers it): bytes already offered stay within it.
  void raiseLimit(size_t limit) { limit_ = std::max(limit_, limit); }
  size_t room() const { return limit_ - size_; }
  // Takes what fits; force goes past the budget (bytes inside a window already offered).
  size_t push(std::span<const uint8_t> data, bool force = false);
  // The bytes [off, off+n) as up to two contiguous pieces.
  void peek(size_t off, size_t n, std::span<const uint8_t>& a, std::span<const uint8_t>& b) const;
  void copyOut(size_t off, uint8_t* dst, size_t n) const;
  void consume(size_t n);

 private:
  void grow(size_t need, bool force);
  size_t limit_;
  MemoryBudget& budget_;
  std::shared_ptr<PageBuffer> buf_;
  size_t cap_ = 0;
  size_t head_ = 0, size_ = 0;
};

struct TimerClient {
  virtual ~TimerClient() = default;
  virtual void onTimer(TimePoint now) = 0;
  TimePoint scheduled = TimePoint::max();
};

class TcpEndpoint;
class UdpEndpoint;

// The shard a flow belongs to; key is (local, remote) as the stack sees it.
size_t shardOf(const FourTuple& key, size_t count);

// What the shards of one stack share.
struct Shared {
  explicit Shared(std::optional<ForwarderOptions> fwd);
  // Bumped whenever a shard's outbound queue stops being empty, and on close.
  std::atomic<uint64_t> outSignal{0};
  std::atomic<bool> closed{false};
  void signalOut() {
    outSignal.fetch_add(1, std::memory_order_release);
    outSignal.notify_all();
  }

  // Forwarded connections go to the handlers from one thread, in arrival order.
  void dispatch(bool isTcp, std::shared_ptr<Conn> c);
  void start(std::shared_ptr<Shared> self);
  void stop();
  std::optional<ForwarderOptions> forwarder;
  std::mutex acceptMu;
  std::condition_variable acceptCv;
  std::deque<std::pair<bool, std::shared_ptr<Conn>>> accepted;  // (is TCP, conn)
  bool acceptClosed = false;
  std::thread acceptThread;

  // Fragments are whole before they reach a shard: only then are the ports known.
  std::mutex fragMu;
  Reassembler reassembler;
  std::atomic<uint64_t> packetsIn{0}, droppedIn{0};  // counted before any shard

 private:
  void acceptLoop();
};

// A whole packet on its way to its shard, owned; ip points into bytes (and
// its payload into reassembled, for fragments made whole), which a move
// leaves where they are.
struct InPacket {
  IpPacket ip;
  Packet bytes, reassembled;
  bool owned = false;  // bytes is the buffer it was read into, larger than the packet
};

// Packets handed over by Write, waiting for their shard's input thread.
struct InputQueue {
  std::mutex mu;
  std::condition_variable ready, room;
  std::vector<InPacket> pkts;
  size_t bytes = 0;
  bool closed = false;
  bool drained = false;  // the outbound queue drained while senders waited for it
  // Storage of packets already run, for the next ones handed over: a buffer
  // freed on another thread than the one that took it goes back to the heap
  // of that one, and a freed 64 KiB super-packet costs page faults anew.
  std::vector<Packet> spare;
  size_t spareBytes = 0;
};

// An outbound packet; a data segment holds its place in the queue, empty and
// not ready, from when its sequence space is taken under the shard's lock
// until it is built and checksummed after the lock is let go.
struct Outgoing {
  Packet bytes;
  bool ready = true;
};

// A data segment whose header was fixed under the shard's lock, to be built
// without it; its payload lies in storage the job keeps alive.
struct SegmentJob {
  uint64_t slot = 0;  // its place in the outbound queue
  base::ipAddress src, dst;
  TcpOut h;
  std::shared_ptr<const PageBuffer> storage;
  std::span<const uint8_t> a, b;
};

struct Core : std::enable_shared_from_this<Core> {
  Core(Options o, std::shared_ptr<Shared> shared, size_t index, size_t count);

  Options opts;
  mutable std::mutex mu;
  bool closed = false;
  Stats st;
  MemoryBudget budget;  // outlives every endpoint below

  std::shared_ptr<Shared> shared;
  const size_t shardIndex, shardCount;

  InputQueue in;
  std::atomic<uint64_t> inputQueued{0};  // handed over and not yet processed
  std::thread inputThread;

  // Outbound packets. While the input thread works through a batch, emit
  // gathers them in outBatch and the batch's end moves them to out at once.
  bool batching = false;
  std::vector<Outgoing> outBatch;
  // While set, data segments are queued as jobs that the thread holding the
  // lock takes before letting it go and builds after (see takeJobs).
  bool deferring = false;
  std::vector<SegmentJob> jobs;
  size_t placedJobs = 0;      // jobs whose slot is already a place in out, not in outBatch
  bool jobsOutlived = false;  // bytes of a queued job were acknowledged in the same hold
  mutable std::mutex outMu;
  std::deque<Outgoing> out;               // under outMu
  uint64_t outHead = 0;                   // the place of out.front(), under outMu
  std::atomic<size_t> outCount{0};        // out.size()
  std::atomic<bool> queueWaiting{false};  // queueWaiters is not empty
  std::atomic<uint64_t> packetsOut{0}, droppedOversize{0};
  std::vector<std::weak_ptr<TcpEndpoint>> queueWaiters;   // data held back by a full queue
  std::vector<std::weak_ptr<TcpEndpoint>> memoryWaiters;  // writers held back by the budget

  std::map<FourTuple, std::shared_ptr<TcpEndpoint>> tcp;
  std::map<FourTuple, std::shared_ptr<UdpEndpoint>> udp;
  size_t pendingTcp = 0;
  std::vector<std::shared_ptr<TcpEndpoint>> needAck;  // acknowledged at the end of a batch
  // Sockets whose readers or writers a chunk of input woke: they are told
  // once the input thread has let go of the lock, which they need at once.
  struct Wake {
    std::shared_ptr<TcpEndpoint> ep;
    bool reader = false, writer = false;
  };
  std::vector<Wake> woken;
  // Tells the sockets of woken; without the lock.
  static void wake(std::vector<Wake>& w);

  std::set<std::pair<TimePoint, std::shared_ptr<TimerClient>>> timers;
  std::condition_variable timerCv;
  std::thread timerThread;

  SynCookies cookies;
  double icmpTokens = 100;
  TimePoint icmpRefill{};

  void start();
  void shutdown();
  // Control segments of a connection (SYN, FIN, RST) pass a full queue: there
  // are at most a few per connection, and losing one stalls or leaks it.
  void emit(Packet p, bool control = false);
  // A data segment built later, in its place in the queue.
  void emitLater(SegmentJob job, bool control);
  // Under the lock: what a deferring hold queued, all of it placed in out.
  std::vector<SegmentJob> takeJobs();
  // Without the lock: builds the jobs into their places.
  void buildJobs(std::vector<SegmentJob>& jobs);
  bool outboundFull() const {
    return outCount.load(std::memory_order_relaxed) + outBatch.size() >= opts.outboundQueue;
  }
  // Moves what a batch emitted to the outbound queue.
  void flushOut();
  // Copies outbound packets into a reader's buffers; how many.
  size_t takeOut(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset);
  // Hands packets of this shard to its input thread, waiting while the queue
  // is full; false once the shard is closed. Their spans point into the
  // caller's buffers until copied here into storage of their own.
  bool enqueue(std::vector<InPacket>& pkts);
  // A buffer of size bytes for the next packet to be read into: storage of
  // one already run when there is some, else a new one.
  Packet takeSpare(size_t size);
  void waitForQueue(const std::shared_ptr<TcpEndpoint>& ep);
  // Has the input thread run queueDrained.
  void signalDrained();
  void queueDrained();
  void waitForMemory(const std::shared_ptr<TcpEndpoint>& ep);
  void releaseMemory();
  void schedule(const std::shared_ptr<TimerClient>& t, TimePoint when);
  // A whole packet, parsed, that belongs to this shard.
  void input(const IpPacket& ip);
  void transport(const IpPacket& ip, std::span<const uint8_t> payload);
  // Acknowledgements gathered over a batch of input go out.
  void flushAcks();
  bool isLocal(const base::ipAddress& a) const;
  const base::ipAddress* localFor(bool v6) const;
  // A free port whose flow falls to this shard; 0 when there is none.
  uint16_t pickPort(bool tcp, const base::ipAddress& local, const Endpoint& remote);
  void removeTcp(TcpEndpoint& ep);
  void removeUdp(UdpEndpoint& ep);
  void dispatch(bool isTcp, std::shared_ptr<Conn> c);
  size_t mssFor(bool v6) const;

 private:
  void tcpInput(const IpPacket& ip, std::span<const uint8_t> seg);
  void udpInput(const IpPacket& ip, std::span<const uint8_t> seg);
  void icmpInput(const IpPacket& ip, std::span<const uint8_t> msg);
  void icmpError(const IpPacket& about, uint8_t type4, uint8_t code4, uint8_t type6, uint8_t code6);
  void sendReset(const IpPacket& ip, const TcpHeader& h);
  void sendCookie(const FourTuple& key, const TcpHeader& h);
  bool acceptCookie(const FourTuple& key, const TcpHeader& h);
  void timerLoop();
  void inputLoop();
  void processBatch(std::vector<InPacket>& batch, bool drained);
  void closeInput();
  void adopt(std::vector<InPacket>& pkts);
  void recycle(std::vector<InPacket>& batch);
};

enum class TcpState {
  closed,
  synSent,
  synReceived,
  established,
  finWait1,
  finWait2,
  closeWait,
  closing,
  lastAck,
  timeWait
};

class TcpEndpoint : public TimerClient, public std::enable_shared_from_this<TcpEndpoint> {
 public:
  TcpEndpoint(Core& core, FourTuple t, bool forwarded);

  // Under core.mu.
  void connect();
  void acceptSyn(const TcpHeader& h);
  // The handshake a valid cookie vouches for; options other than the MSS are lost.
  void acceptCookie(const TcpHeader& h, uint32_t cookie, uint16_t mss);
  void segment(const TcpHeader& h);
  void onTimer(TimePoint now) override;
  void abort(const base::Error& err, bool sendRst);
  void flushAck();
  void trySend();
  void afterRead();
  void appClose();
  void appCloseWrite();
  void reduceMss(size_t mtu);
  bool readable() const {
    return rcvBuf.size() > 0 || finReceived || err || state == TcpState::closed;
  }

  Core& core;
  const FourTuple tuple;
  const bool forwarded;
  TcpState state = TcpState::closed;
  base::Error err;
  bool appClosed = false;
  bool countedPending = false;
  bool ackQueued = false;

  // Send side.
  uint32_t iss = 0, sndUna = 0, sndNxt = 0, sndMax = 0;
  uint32_t sndWnd = 0, sndWl1 = 0, sndWl2 = 0;
  int sndShift = 0, rcvShift = 0;
  bool scaling = false;
  ByteRing sndBuf;
  bool finQueued = false, finSent = false, finAcked = false;
  uint32_t finSeq = 0;
  size_t mss = 536;  // payload bytes per segment, options taken off
  bool sackOk = false, tsOk = false;
  // The segments of [sndUna, sndNxt) in sequence order, with the peer's SACK
  // marks and RACK's loss marks (RFC 8985).
  struct SentSeg {
    uint32_t seq = 0, end = 0;  // end counts a FIN
    TimePoint at{};             // last transmission
    bool fin = false, retransmitted = false, sacked = false, lost = false;
  };
  std::deque<SentSeg> sent;
  size_t pipeBytes = 0;  // bytes of `sent` neither SACKed nor marked lost
  size_t sackedSegs = 0, lostSegs = 0;
  struct Rack {
    TimePoint xmitAt{};   // sent time of the latest segment delivered
    uint32_t endSeq = 0;  // and its end
    uint32_t fack = 0;    // highest end delivered
    std::chrono::nanoseconds rtt{0};
    std::chrono::nanoseconds minRtt = std::chrono::nanoseconds::max();
    bool reordering = false;
    int windowMult = 1;  // grows with each round that brings a D-SACK
    uint32_t dsackRound = 0;
    bool dsackRoundOpen = false;
    int recoveriesSinceGrowth = 0;
  } rack;
  // A tail loss probe in flight (RFC 8985 7).
  struct Tlp {
    bool outstanding = false, retransmission = false;
    uint32_t end = 0;
  } tlp;
  std::optional<SackBlock> dsackOut;  // a duplicate to report in the next ACK (RFC 2883)
  uint32_t tsRecent = 0, tsOffset = 0;
  uint32_t lastAckSent = 0;

  // Receive side.
  uint32_t irs = 0, rcvNxt = 0, rcvAdv = 0;
  ByteRing rcvBuf;
  uint64_t rcvNxtAbs = 0;                        // rcvNxt as a stream offset that never wraps
  std::map<uint64_t, std::vector<uint8_t>> ooo;  // stream offset -> bytes past a hole
  size_t oooBytes = 0;
  std::optional<uint64_t> oooFin;
  uint64_t lastOoo = 0;  // where the latest bytes past the hole went
  bool finReceived = false;
  bool ackPending = false;
  bool wakeReader = false;  // readers are woken once per batch
  bool wakeWriter = false;  // and writers waiting for room or the window
  uint32_t unackedSegs = 0;
  // What the reader had taken (a stream offset) when the current round trip began.
  struct ReadRound {
    TimePoint start{};
    uint64_t taken = 0;
  } readRound;
  // The round trip as our receiving side sees it: from an acknowledgement's
  // timestamp to the data that echoes it, the sender's own delays included.
  std::chrono::nanoseconds rcvRtt{0};

  // Congestion control and RTT estimation.
  Congestion cc;
  int dupAcks = 0;
  bool inRecovery = false;
  uint32_t recover = 0;
  bool timing = false;
  uint32_t timedSeq = 0;
  TimePoint timedAt{};
  bool haveRtt = false;
  double srtt = 0, rttvar = 0;
  std::chrono::nanoseconds rto{std::chrono::seconds(1)};
  std::chrono::nanoseconds baseRto{std::chrono::seconds(1)};  // rto before any backoff
  int retries = 0;
  bool ackSinceRtx = false;
  bool persisting = false;  // the timer probes a closed window
  int persistShift = 0;
  bool waitingForQueue = false;

  // Timers; the endpoint is scheduled at the earliest of them.
  std::optional<TimePoint> rtxAt, keepAt, waitAt, rackAt, tlpAt;
  TimePoint lastRecv{};
  int keepProbes = 0;

  std::condition_variable readCv, writeCv;
  // Writers take turns: the segments one built after letting go of core.mu
  // point into the send buffer, which only a writer's push overwrites.
  std::mutex writeTurn;
  TimePoint readDeadline = kNoDeadline, writeDeadline = kNoDeadline;

 private:
  void sendSegment(uint32_t seq, uint8_t flags, size_t off, size_t len);
  void sendAck() { sendSegment(sndNxt, kTcpAck, 0, 0); }
  // Takes acknowledged bytes off the send buffer.
  void consumeSent(size_t n);
  uint32_t tsNow() const;
  void fillSack(TcpOut& h);
  void negotiate(const TcpHeader& h);
  // Sends [seq, seq+len) of the send buffer and records it in `sent`.
  void sendData(uint32_t seq, uint8_t flags, size_t len);
  void forgetSent();
  void ackSent(uint32_t ack, TimePoint now);
  void markSacked(const TcpHeader& h, TimePoint now);
  bool isDsack(const TcpHeader& h) const;
  void onDsack();
  void rackUpdate(const SentSeg& s, TimePoint now);
  std::chrono::nanoseconds reorderWindow() const;
  // Marks what RACK finds lost; true when something newly is.
  bool detectLoss(TimePoint now);
  void enterSackRecovery();
  // Lost segments go out while the window allows; the first one in any case when first.
  void retransmitLost(bool first);
  void armTlp(TimePoint now);
  void tlpTimeout(TimePoint now);
  void rackTimeout(TimePoint now);
  void queueAck();
  // Has flushAck run at the end of the chunk.
  void queueFlush();
  uint16_t windowField(bool syn) const;
  void updateTimer();
  void armRtx();
  void established();
  void processAck(const TcpHeader& h);
  void processData(const TcpHeader& h);
  void processFin();
  void retransmitFirst();
  void rtxTimeout(TimePoint now);
  void persistTimeout(TimePoint now);
  void sampleRtt(std::chrono::nanoseconds r);
  void finish();
  void enterTimeWait();
  // Grows the receive window to twice what the reader took over a round trip.
  void autosizeReceive();
  void sampleReceiveRtt(const TcpHeader& h);
  // Storage of buffers that will carry nothing more goes back.
  void releaseIdle();
  size_t flight() const { return sndNxt - sndUna; }
};

class UdpEndpoint : public TimerClient, public std::enable_shared_from_this<UdpEndpoint> {
 public:
  UdpEndpoint(Core& core, FourTuple t, bool flow);
  void deliver(std::span<const uint8_t> data);
  void onTimer(TimePoint now) override;
  void close(const base::Error& why);
  // Wakes a waiting read and tells the reader's notice, if any.
  void readable();

  Core& core;
  const FourTuple tuple;
  const bool flow;
  std::deque<std::vector<uint8_t>> queue;
  size_t queued = 0;
  base::Error pendingErr;  // an ICMP error, reported by the next read
  base::Error closedErr;
  bool closed = false;
  TimePoint lastActivity{};
  std::condition_variable readCv;
  std::function<void()> onReadable;
  TimePoint readDeadline = kNoDeadline, writeDeadline = kNoDeadline;
};

std::shared_ptr<Conn> makeTcpConn(std::shared_ptr<Core> core, std::shared_ptr<TcpEndpoint> ep);
std::shared_ptr<Conn> makeUdpConn(std::shared_ptr<Core> core, std::shared_ptr<UdpEndpoint> ep);

inline bool seqLt(uint32_t a, uint32_t b) {
  return int32_t(a - b) < 0;
}
inline bool seqLe(uint32_t a, uint32_t b) {
  return int32_t(a - b) <= 0;
}
inline bool seqGt(uint32_t a, uint32_t b) {
  return int32_t(a - b) > 0;
}
inline bool seqGe(uint32_t a, uint32_t b) {
  return int32_t(a - b) >= 0;
}

}  // namespace netstack::detail
