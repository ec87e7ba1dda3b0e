#include "platform/proxy/hysteria2/datagram_socket.h"

#include <cstring>

#include "platform/win/ws2ipdef.h"

namespace tessaline::proxy::hysteria2 {
namespace {

// What the simulated host, like Windows, coalesces at most into one receive.
constexpr win::DWORD maxCoalesced = 65535;
constexpr int socketBuffer = 4 << 20;

bool socketFull(int code) {
  return code == win::WSAEWOULDBLOCK || code == win::WSAENOBUFS;
}

}  // namespace

base::Error datagramSocket::open(Socket s) {
  s_ = std::move(s);
  win::GUID id = win::WSAID_WSARECVMSG;
  win::DWORD got = 0;
  if (win::WSAIoctl(s_.get(), win::SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &recvMsg_,
                    sizeof recvMsg_, &got, nullptr, nullptr) != 0)
    recvMsg_ = nullptr;
  // Refused on an older host: each receive then takes one datagram.
  win::WSASetUdpRecvMaxCoalescedSize(s_.get(), maxCoalesced);
  // Room for the bursts of both ends: a burst that overflows the default
  // buffer is lost whole, and the congestion controller takes it for a
  // congested path. Smaller buffers only cost throughput: no failure.
  for (win::INT option : {win::SO_RCVBUF, win::SO_SNDBUF})
    win::setsockopt(s_.get(), win::SOL_SOCKET, option, reinterpret_cast<const char*>(&socketBuffer),
                    sizeof socketBuffer);
  return {};
}

runSent datagramSocket::sendRun(std::span<const uint8_t> run, size_t segment) {
  size_t packets = (run.size() + segment - 1) / segment;
  if (packets == 1 || !segmenting_) return sendOneByOne(run, segment);
  win::WSABUF buf{static_cast<win::ULONG>(run.size()),
                  reinterpret_cast<char*>(const_cast<uint8_t*>(run.data()))};
  alignas(win::WSACMSGHDR) char control[win::WSA_CMSG_SPACE(sizeof(win::DWORD))] = {};
  win::WSAMSG m{};
  m.lpBuffers = &buf;
  m.dwBufferCount = 1;
  m.Control = {sizeof control, control};
  auto* c = win::WSA_CMSG_FIRSTHDR(&m);
  c->cmsg_len = win::WSA_CMSG_LEN(sizeof(win::DWORD));
  c->cmsg_level = win::IPPROTO_UDP;
  c->cmsg_type = win::UDP_SEND_MSG_SIZE;
  auto size = static_cast<win::DWORD>(segment);
  std::memcpy(win::WSA_CMSG_DATA(c), &size, sizeof size);
  win::DWORD sent = 0;
  if (win::WSASendMsg(s_.get(), &m, 0, &sent, nullptr, nullptr) == 0) return {packets, false};
  int code = win::WSAGetLastError();
  if (socketFull(code)) return {0, true};
  if (code == win::WSAEINVAL || code == win::WSAEOPNOTSUPP) {
    // A host without send segmentation: one datagram a call from now on.
    segmenting_ = false;
    return sendOneByOne(run, segment);
  }
  return {packets, false};  // lost, as on the wire
}

runSent datagramSocket::sendOneByOne(std::span<const uint8_t> run, size_t segment) {
  size_t k = 0;
  for (size_t at = 0; at < run.size(); at += segment, ++k) {
    size_t len = std::min(segment, run.size() - at);
    if (win::send(s_.get(), reinterpret_cast<const char*>(run.data() + at),
                  static_cast<win::INT>(len), 0) < 0 &&
        socketFull(win::WSAGetLastError()))
      return {k, true};
  }
  return {k, false};
}

void datagramSocket::sendOne(std::span<const uint8_t> packet) {
  win::send(s_.get(), reinterpret_cast<const char*>(packet.data()),
            static_cast<win::INT>(packet.size()), 0);
}

bool datagramSocket::receive(const std::function<void(std::span<uint8_t>)>& each) {
  if (recvMsg_ == nullptr) {
    win::INT n = win::recv(s_.get(), reinterpret_cast<char*>(in_.data()),
                           static_cast<win::INT>(in_.size()), 0);
    if (n < 0) return false;
    each({in_.data(), static_cast<size_t>(n)});
    return true;
  }
  win::WSABUF buf{static_cast<win::ULONG>(in_.size()), reinterpret_cast<char*>(in_.data())};
  alignas(win::WSACMSGHDR) char control[win::WSA_CMSG_SPACE(sizeof(win::DWORD)) * 2];
  win::WSAMSG m{};
  m.lpBuffers = &buf;
  m.dwBufferCount = 1;
  m.Control = {sizeof control, control};
  win::DWORD got = 0;
  // A datagram cut short (WSAEMSGSIZE) is not QUIC's: dropped with the failures.
  if (recvMsg_(s_.get(), &m, &got, nullptr, nullptr) != 0) return false;
  size_t segment = got;
  for (auto* c = win::WSA_CMSG_FIRSTHDR(&m); c; c = win::WSA_CMSG_NXTHDR(&m, c)) {
    if (c->cmsg_level != win::IPPROTO_UDP || c->cmsg_type != win::UDP_COALESCED_INFO) continue;
    win::DWORD size = 0;
    std::memcpy(&size, win::WSA_CMSG_DATA(c), sizeof size);
    if (size > 0) segment = size;
  }
  for (size_t at = 0; at < got; at += segment)
    each({in_.data() + at, std::min<size_t>(segment, got - at)});
  if (got == 0) each({in_.data(), 0});
  return true;
}

}  // namespace tessaline::proxy::hysteria2
