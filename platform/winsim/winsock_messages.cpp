// WSASendMsg and WSARecvMsg on the simulated host: Linux sendmsg and recvmsg,
// with Windows' send segmentation (UDP_SEND_MSG_SIZE) as the kernel's UDP GSO
// and receive coalescing (UDP_COALESCED_INFO) as its UDP GRO.
#include "platform/win/mswsock.h"
#include "platform/win/ws2ipdef.h"
#include "platform/win/ws2tcpip.h"

// Windows' numbers, taken before the Linux headers define macros under the
// same names.
namespace winsim::wsm {
enum : int {
  ipprotoUdp = win::IPPROTO_UDP,
  udpSendMsgSize = win::UDP_SEND_MSG_SIZE,
  udpRecvMaxCoalescedSize = win::UDP_RECV_MAX_COALESCED_SIZE,
  udpCoalescedInfo = win::UDP_COALESCED_INFO,
  msgPeek = win::MSG_PEEK,
};
constexpr win::ULONG msgTrunc = win::MSG_TRUNC, msgCtrunc = win::MSG_CTRUNC;
}  // namespace winsim::wsm

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "platform/winsim/winsock_bound_route.h"
#include "platform/winsim/winsock_boundary.h"

namespace winsim {
namespace {

using win::INT;
using win::SOCKET;

// The buffers of a message as the host's; false with WSAEFAULT or WSAEINVAL set.
bool hostBuffers(const win::WSAMSG& msg, std::vector<iovec>& out) {
  if (msg.dwBufferCount > 0 && msg.lpBuffers == nullptr) {
    failWith(win::WSAEFAULT);
    return false;
  }
  if (msg.dwBufferCount > IOV_MAX) {
    failWith(win::WSAEINVAL);
    return false;
  }
  out.resize(msg.dwBufferCount);
  for (win::ULONG k = 0; k < msg.dwBufferCount; k++)
    out[k] = {msg.lpBuffers[k].buf, msg.lpBuffers[k].len};
  return true;
}

// The segment size a send asks for in its control data; 0 for none, -1 for
// control data the host does not carry (WSAEINVAL set).
int segmentOf(const win::WSAMSG& msg) {
  if (msg.Control.len == 0) return 0;
  if (msg.Control.buf == nullptr) return failWith(win::WSAEFAULT);
  int size = 0;
  for (auto* c = win::WSA_CMSG_FIRSTHDR(&msg); c; c = win::WSA_CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != wsm::ipprotoUdp || c->cmsg_type != wsm::udpSendMsgSize ||
        c->cmsg_len < win::WSA_CMSG_LEN(sizeof(win::DWORD)))
      return failWith(win::WSAEINVAL);
    win::DWORD v;
    std::memcpy(&v, win::WSA_CMSG_DATA(c), sizeof v);
    size = static_cast<int>(v);
  }
  return size;
}

ssize_t sendAll(int fd, msghdr& h, int flags) {
  ssize_t n;
  while ((n = ::sendmsg(fd, &h, flags)) < 0 && errno == EINTR) {
  }
  return n;
}

// The segments of a send one datagram each, for a path the kernel cannot
// segment on (a device without checksum offload, a tunnel of its own).
ssize_t sendSegments(int fd, msghdr& h, size_t segment, int flags) {
  std::vector<char> all;
  for (size_t k = 0; k < h.msg_iovlen; k++) {
    auto* b = static_cast<char*>(h.msg_iov[k].iov_base);
    all.insert(all.end(), b, b + h.msg_iov[k].iov_len);
  }
  std::vector<mmsghdr> out;
  std::vector<iovec> iov;
  iov.reserve(all.size() / segment + 1);
  for (size_t at = 0; at < all.size(); at += segment)
    iov.push_back({all.data() + at, std::min(segment, all.size() - at)});
  out.resize(iov.size());
  for (size_t k = 0; k < iov.size(); k++) {
    out[k] = {};
    out[k].msg_hdr.msg_name = h.msg_name;
    out[k].msg_hdr.msg_namelen = h.msg_namelen;
    out[k].msg_hdr.msg_iov = &iov[k];
    out[k].msg_hdr.msg_iovlen = 1;
  }
  size_t done = 0;
  while (done < out.size()) {
    int r = ::sendmmsg(fd, out.data() + done, static_cast<unsigned>(out.size() - done), flags);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    done += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(all.size());
}

INT recvMsg(SOCKET s, win::LPWSAMSG msg, win::LPDWORD bytesReceived,
            win::LPWSAOVERLAPPED overlapped, win::LPWSAOVERLAPPED_COMPLETION_ROUTINE completion) {
  int fd = fdOf(s);
  if (fd < 0) return -1;
  if (msg == nullptr) return failWith(win::WSAEFAULT);
  if (overlapped != nullptr || completion != nullptr) return failWith(win::WSAEINVAL);
  if ((msg->dwFlags & ~static_cast<win::ULONG>(wsm::msgPeek)) != 0)
    return failWith(win::WSAEOPNOTSUPP);
  std::vector<iovec> iov;
  if (!hostBuffers(*msg, iov)) return -1;
  sockaddr_storage from{};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int)) * 4];
  msghdr h{};
  h.msg_name = &from;
  h.msg_namelen = sizeof from;
  h.msg_iov = iov.data();
  h.msg_iovlen = iov.size();
  if (msg->Control.len > 0) {
    h.msg_control = control;
    h.msg_controllen = sizeof control;
  }
  int flags = (msg->dwFlags & wsm::msgPeek) ? MSG_PEEK : 0;
  ssize_t n;
  while ((n = ::recvmsg(fd, &h, flags)) < 0 && errno == EINTR) {
  }
  if (n < 0) return failIo(fd);
  if (msg->name != nullptr && h.msg_namelen > 0 &&
      !fromHost(from, h.msg_namelen, msg->name, &msg->namelen))
    return -1;
  win::ULONG out = 0;
  size_t used = 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c)) {
    if (c->cmsg_level != SOL_UDP || c->cmsg_type != UDP_GRO) continue;
    int segment = 0;
    std::memcpy(&segment, CMSG_DATA(c), sizeof segment);
    if (used + win::WSA_CMSG_SPACE(sizeof(win::DWORD)) > msg->Control.len) {
      out |= wsm::msgCtrunc;
      continue;
    }
    auto* w = reinterpret_cast<win::LPWSACMSGHDR>(msg->Control.buf + used);
    w->cmsg_len = win::WSA_CMSG_LEN(sizeof(win::DWORD));
    w->cmsg_level = wsm::ipprotoUdp;
    w->cmsg_type = wsm::udpCoalescedInfo;
    auto v = static_cast<win::DWORD>(segment);
    std::memcpy(win::WSA_CMSG_DATA(w), &v, sizeof v);
    used += win::WSA_CMSG_SPACE(sizeof(win::DWORD));
  }
  if (msg->Control.len > 0) msg->Control.len = static_cast<win::ULONG>(used);
  if (h.msg_flags & MSG_CTRUNC) out |= wsm::msgCtrunc;
  if (h.msg_flags & MSG_TRUNC) out |= wsm::msgTrunc;
  msg->dwFlags = out;
  if (bytesReceived != nullptr) *bytesReceived = static_cast<win::DWORD>(n);
  if (out & wsm::msgTrunc) return failWith(win::WSAEMSGSIZE);
  return 0;
}

}  // namespace
}  // namespace winsim

namespace win {

INT WSASendMsg(SOCKET s, LPWSAMSG msg, DWORD flags, LPDWORD bytesSent, LPWSAOVERLAPPED overlapped,
               LPWSAOVERLAPPED_COMPLETION_ROUTINE completion) {
  int fd = winsim::fdOf(s);
  if (fd < 0) return -1;
  if (msg == nullptr) return winsim::failWith(WSAEFAULT);
  if (overlapped != nullptr || completion != nullptr) return winsim::failWith(WSAEINVAL);
  bool ok = true;
  int hf = winsim::hostMsgFlags(static_cast<INT>(flags), ok);
  if (!ok) return winsim::failWith(WSAEOPNOTSUPP);
  std::vector<iovec> iov;
  if (!winsim::hostBuffers(*msg, iov)) return -1;
  int segment = winsim::segmentOf(*msg);
  if (segment < 0) return -1;
  sockaddr_storage to{};
  socklen_t toLen = 0;
  if (msg->name != nullptr && !winsim::toHost(msg->name, msg->namelen, to, toLen)) return -1;
  if (DWORD e = winsim::boundInterfaceRouteError(fd, msg->name ? &to : nullptr))
    return winsim::failWith(e);
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))];
  msghdr h{};
  h.msg_name = msg->name ? &to : nullptr;
  h.msg_namelen = toLen;
  h.msg_iov = iov.data();
  h.msg_iovlen = iov.size();
  if (segment > 0) {
    h.msg_control = control;
    h.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&h);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    auto v = static_cast<uint16_t>(segment);
    std::memcpy(CMSG_DATA(c), &v, sizeof v);
  }
  ssize_t n = winsim::sendAll(fd, h, hf);
  if (n < 0 && errno == EIO) {
    // The path cannot segment: send the datagrams one by one, as Windows
    // segments in software where the adapter cannot.
    int socketSegment = 0;
    socklen_t sl = sizeof socketSegment;
    if (segment == 0) ::getsockopt(fd, SOL_UDP, UDP_SEGMENT, &socketSegment, &sl);
    size_t size = static_cast<size_t>(segment ? segment : socketSegment);
    if (size > 0) n = winsim::sendSegments(fd, h, size, hf);
  }
  if (n < 0) return winsim::failIo(fd);
  if (bytesSent != nullptr) *bytesSent = static_cast<DWORD>(n);
  return 0;
}

INT WSAIoctl(SOCKET s, DWORD code, LPVOID in, DWORD inLength, LPVOID out, DWORD outLength,
             LPDWORD bytesReturned, LPWSAOVERLAPPED overlapped,
             LPWSAOVERLAPPED_COMPLETION_ROUTINE completion) {
  if (winsim::fdOf(s) < 0) return -1;
  if (overlapped != nullptr || completion != nullptr) return winsim::failWith(WSAEINVAL);
  if (code != SIO_GET_EXTENSION_FUNCTION_POINTER) return winsim::failWith(WSAEOPNOTSUPP);
  if (in == nullptr || inLength < sizeof(GUID) || out == nullptr ||
      outLength < sizeof(LPFN_WSARECVMSG))
    return winsim::failWith(WSAEFAULT);
  GUID id;
  std::memcpy(&id, in, sizeof id);
  if (!(id == WSAID_WSARECVMSG)) return winsim::failWith(WSAEINVAL);
  LPFN_WSARECVMSG fn = &winsim::recvMsg;
  std::memcpy(out, &fn, sizeof fn);
  if (bytesReturned != nullptr) *bytesReturned = sizeof fn;
  return 0;
}

INT WSASetUdpSendMessageSize(SOCKET s, DWORD msgSize) {
  return setsockopt(s, winsim::wsm::ipprotoUdp, winsim::wsm::udpSendMsgSize,
                    reinterpret_cast<const char*>(&msgSize), sizeof msgSize);
}

INT WSAGetUdpSendMessageSize(SOCKET s, DWORD* msgSize) {
  INT len = sizeof(DWORD);
  return getsockopt(s, winsim::wsm::ipprotoUdp, winsim::wsm::udpSendMsgSize,
                    reinterpret_cast<char*>(msgSize), &len);
}

INT WSASetUdpRecvMaxCoalescedSize(SOCKET s, DWORD maxCoalescedMsgSize) {
  return setsockopt(s, winsim::wsm::ipprotoUdp, winsim::wsm::udpRecvMaxCoalescedSize,
                    reinterpret_cast<const char*>(&maxCoalescedMsgSize),
                    sizeof maxCoalescedMsgSize);
}

INT WSAGetUdpRecvMaxCoalescedSize(SOCKET s, DWORD* maxCoalescedMsgSize) {
  INT len = sizeof(DWORD);
  return getsockopt(s, winsim::wsm::ipprotoUdp, winsim::wsm::udpRecvMaxCoalescedSize,
                    reinterpret_cast<char*>(maxCoalescedMsgSize), &len);
}

}  // namespace win
