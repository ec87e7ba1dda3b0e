/*
 * Moves UDP datagrams through one Windows socket in batches, using coalesced receives and
 * segmented sends where the host supports them. receive fills a localBatch with bytes, sender and
 * segment size, from which datagram cuts the single datagrams. send splits its list into runs that
 * sendRun passes to WSASendMsg in one call each. Both directions can fall back to one datagram per
 * call: receiving settles this in the constructor, sending when the host first refuses a segmented
 * send.
 */
#include "vpn/client/cmd/tessaline/tunnel/bridge/reality_bridge_datagrams_windows.h"

#include <algorithm>
#include <cstring>

#include "platform/win/winsock2.h"
#include "platform/win/ws2ipdef.h"

namespace tessaline {
namespace {

// A segmented send: at most this many datagrams (what a Linux path takes,
// the narrower of the two hosts) and bytes (a UDP payload over IPv4).
constexpr size_t kMaxSegments = 64;
// Stays below 65507, which is 65535 less 20 bytes of IPv4 header and 8 of UDP header.
constexpr size_t kMaxSendBytes = 65000;

// WSARecvMsg is reached through a pointer that Winsock gives out per socket. Null is a valid
// answer here and sends receive to recvfrom.
win::LPFN_WSARECVMSG recvMsgOf(win::SOCKET s) {
  win::LPFN_WSARECVMSG fn = nullptr;
  win::GUID id = win::WSAID_WSARECVMSG;
  win::DWORD got = 0;
  if (win::WSAIoctl(s, win::SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &fn, sizeof fn,
                    &got, nullptr, nullptr) != 0)
    return nullptr;
  return fn;
}

}  // namespace

// With size 2500 and segment 1200, k = 2 starts at 2400 and gets the last 100 bytes. k must be
// below the batch's count, or size - at wraps around. Segment 0 means one datagram, whatever k is.
std::span<const uint8_t> localBatch::datagram(size_t k) const {
  if (segment == 0) return {bytes.data(), size};
  size_t at = k * segment;
  return {bytes.data() + at, std::min(segment, size - at)};
}

localDatagrams::localDatagrams(win::SOCKET s) : s_(s) {
  if (win::WSASetUdpRecvMaxCoalescedSize(s_, 65535) == 0) recvMsg_ = recvMsgOf(s_);
}

base::Error localDatagrams::receive(localBatch& b) {
  // localLoop reuses one batch, so a segment size left from the previous receive would cut up the
  // next datagram.
  b.from = {};
  b.segment = 0;
  if (recvMsg_ == nullptr) {
    win::INT fromLen = sizeof b.from;
    win::INT n = win::recvfrom(s_, reinterpret_cast<char*>(b.bytes.data()),
                               static_cast<win::INT>(b.bytes.size()), 0,
                               reinterpret_cast<win::SOCKADDR*>(&b.from), &fromLen);
    if (n < 0) return proxy::socketError("recvfrom");
    b.size = size_t(n);
    return {};
  }
  alignas(win::WSACMSGHDR) char control[win::WSA_CMSG_SPACE(sizeof(win::DWORD)) * 2];
  win::WSABUF buf{static_cast<win::ULONG>(b.bytes.size()), reinterpret_cast<char*>(b.bytes.data())};
  win::WSAMSG m{};
  m.name = reinterpret_cast<win::SOCKADDR*>(&b.from);
  m.namelen = sizeof b.from;
  m.lpBuffers = &buf;
  m.dwBufferCount = 1;
  m.Control = {sizeof control, control};
  win::DWORD got = 0;
  if (recvMsg_(s_, &m, &got, nullptr, nullptr) != 0) return proxy::socketError("WSARecvMsg");
  b.size = got;
  for (auto* c = win::WSA_CMSG_FIRSTHDR(&m); c; c = win::WSA_CMSG_NXTHDR(&m, c)) {
    if (c->cmsg_level != win::IPPROTO_UDP || c->cmsg_type != win::UDP_COALESCED_INFO) continue;
    win::DWORD size = 0;
    std::memcpy(&size, win::WSA_CMSG_DATA(c), sizeof size);
    // A segment size is kept only if it really divides the data: 2400 bytes at 1200 are two
    // datagrams, while 1200 at 1200 stay one with segment 0.
    if (size > 0 && size < got) b.segment = size;
  }
  return {};
}

// The datagrams at the front that one segmented send can carry: of one
// size, the last of them perhaps shorter.
size_t localDatagrams::runLength(std::span<const std::span<const uint8_t>> datagrams) const {
  const size_t size = datagrams[0].size();
  // An empty first datagram goes alone, as it gives no segment size to cut by.
  if (!segmenting_ || size == 0) return 1;
  size_t total = size, n = 1;
  while (n < datagrams.size() && n < kMaxSegments && datagrams[n].size() <= size &&
         !datagrams[n].empty() && total + datagrams[n].size() <= kMaxSendBytes) {
    total += datagrams[n].size();
    // A shorter datagram ends the run: 1200, 1200, 500, 1200 gives a run of three, and the last
    // starts the next. At 1200 bytes each the byte limit comes first, at 54 datagrams (64800).
    if (datagrams[n++].size() < size) break;
  }
  return n;
}

base::Error localDatagrams::send(std::span<const std::span<const uint8_t>> datagrams,
                                 const win::SOCKADDR_STORAGE& to, win::INT toLen) {
  while (!datagrams.empty()) {
    // n is at least 1, so the loop advances. It is worked out anew for each run, so a cleared
    // segmenting_ takes effect at once.
    size_t n = runLength(datagrams);
    if (base::Error e = sendRun(datagrams.first(n), to, toLen)) return e;
    datagrams = datagrams.subspan(n);
  }
  return {};
}

base::Error localDatagrams::sendRun(std::span<const std::span<const uint8_t>> run,
                                    const win::SOCKADDR_STORAGE& to, win::INT toLen) {
  // The array is filled without a bounds check: a run may hold at most kMaxSegments datagrams,
  // which runLength ensures.
  win::WSABUF bufs[kMaxSegments];
  for (size_t k = 0; k < run.size(); k++)
    bufs[k] = {static_cast<win::ULONG>(run[k].size()),
               reinterpret_cast<char*>(const_cast<uint8_t*>(run[k].data()))};
  alignas(win::WSACMSGHDR) char control[win::WSA_CMSG_SPACE(sizeof(win::DWORD))] = {};
  win::SOCKADDR_STORAGE dest = to;
  win::WSAMSG m{};
  m.name = reinterpret_cast<win::SOCKADDR*>(&dest);
  m.namelen = toLen;
  m.lpBuffers = bufs;
  m.dwBufferCount = static_cast<win::ULONG>(run.size());
  // A lone datagram carries no control message, so it also goes through on a host that refuses
  // segmentation.
  if (run.size() > 1) {
    m.Control = {sizeof control, control};
    auto* c = win::WSA_CMSG_FIRSTHDR(&m);
    c->cmsg_len = win::WSA_CMSG_LEN(sizeof(win::DWORD));
    c->cmsg_level = win::IPPROTO_UDP;
    c->cmsg_type = win::UDP_SEND_MSG_SIZE;
    // The first datagram sets the size, as only the last of a run may be shorter.
    auto size = static_cast<win::DWORD>(run[0].size());
    std::memcpy(win::WSA_CMSG_DATA(c), &size, sizeof size);
  }
  win::DWORD sent = 0;
  if (win::WSASendMsg(s_, &m, 0, &sent, nullptr, nullptr) == 0) return {};
  auto code = static_cast<win::DWORD>(win::WSAGetLastError());
  // Only a run of several is retried. The retries hold one datagram each, so the recursion goes
  // one level deep and the same codes then count as real errors.
  if (run.size() > 1 && (code == win::WSAEINVAL || code == win::WSAEOPNOTSUPP)) {
    // A host without send segmentation: one datagram a send from now on.
    segmenting_ = false;
    for (size_t k = 0; k < run.size(); k++)
      if (base::Error e = sendRun(run.subspan(k, 1), to, toLen)) return e;
    return {};
  }
  return base::errorf("WSASendMsg: %w", base::winError(code));
}

}  // namespace tessaline
