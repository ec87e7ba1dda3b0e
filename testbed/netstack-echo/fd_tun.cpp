// A TUN's file descriptor as a TunDevice; with the virtio-net header it reads
// the kernel's super-packets and writes runs of segments as one.
#include <fcntl.h>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "platform/netstack/checksum.h"
#include "platform/netstack/gso.h"
#include "testbed/netstack-echo/relay.h"

namespace tessaline::testbed {

using netstack::VnetHeader;

FdTun::FdTun(int fd, size_t mtu, size_t batch, TunOffload offload)
    : fd_(fd), offload_(offload), mtu_(mtu), batch_(batch) {
  if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
  fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
}

FdTun::~FdTun() {
  Close();
  close(fd_);
  if (wake_[0] >= 0) close(wake_[0]);
  if (wake_[1] >= 0) close(wake_[1]);
}

base::Error FdTun::Close() {
  if (!closed_.exchange(true) && wake_[1] >= 0) (void)!write(wake_[1], "x", 1);
  return {};
}

base::Result<size_t> FdTun::readOne(std::span<uint8_t> buf, size_t offset, bool mark,
                                    bool& trusted) {
  trusted = false;
  if (!offload_.vnetHeader) {
    ssize_t r = read(fd_, buf.data() + offset, buf.size() - offset);
    return r > 0 ? size_t(r) : 0;
  }
  for (;;) {
    uint8_t hdr[VnetHeader::kSize];
    iovec iov[2] = {{hdr, sizeof hdr}, {buf.data() + offset, buf.size() - offset}};
    ssize_t r = readv(fd_, iov, 2);
    if (r <= ssize_t(sizeof hdr)) return 0;
    auto h = VnetHeader::parse(hdr);
    std::span<uint8_t> pkt(buf.data() + offset, size_t(r) - sizeof hdr);
    // A checksum the kernel left to us that does not fit the packet: drop it.
    // The kernel leaves it only for packets of its own sockets, which never
    // crossed a wire: a reader that takes the mark gets the packet unfilled.
    if (h.flags & VnetHeader::kNeedsChecksum) {
      bool fits = h.csumStart <= pkt.size() && h.csumOffset + 2u <= pkt.size() - h.csumStart;
      if (!fits || (!mark && !netstack::finishChecksum(pkt, h.csumStart, h.csumOffset))) continue;
      trusted = mark;
    }
    uint8_t gso = h.gsoType & uint8_t(~VnetHeader::kGsoEcn);
    if (gso == VnetHeader::kGsoNone || !offload_.split) return pkt.size();
    pending_.clear();
    pendingAt_ = 0;
    // The pieces get checksums of their own, made here from the bytes.
    pendingTrusted_ = trusted;
    if (!netstack::splitTcp(pkt, h.gsoSize, pending_)) continue;
    return 0;  // the pieces wait in pending_
  }
}

size_t FdTun::takePending(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                          size_t offset, std::span<uint8_t> trusted) {
  size_t n = 0;
  while (n < bufs.size() && pendingAt_ < pending_.size()) {
    auto& p = pending_[pendingAt_++];
    if (offset + p.size() > bufs[n].size()) continue;
    std::memcpy(bufs[n].data() + offset, p.data(), p.size());
    if (n < trusted.size()) trusted[n] = pendingTrusted_;
    sizes[n++] = p.size();
  }
  return n;
}

base::Result<size_t> FdTun::Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                 size_t offset) {
  return readMarked(bufs, sizes, offset, false, {});
}

base::Result<size_t> FdTun::ReadTrusted(std::span<const std::span<uint8_t>> bufs,
                                        std::span<size_t> sizes, size_t offset,
                                        std::span<uint8_t> trusted) {
  return readMarked(bufs, sizes, offset, true, trusted);
}

base::Result<size_t> FdTun::readMarked(std::span<const std::span<uint8_t>> bufs,
                                       std::span<size_t> sizes, size_t offset, bool mark,
                                       std::span<uint8_t> trusted) {
  auto from = [&](size_t n) { return trusted.size() > n ? trusted.subspan(n) : trusted.first(0); };
  while (!closed_) {
    size_t n = takePending(bufs, sizes, offset, trusted);
    while (n < bufs.size()) {
      bool t = false;
      auto r = readOne(bufs[n], offset, mark, t);
      if (!r.ok()) return r.error();
      if (*r > 0) {
        if (n < trusted.size()) trusted[n] = t;
        sizes[n++] = *r;
        continue;
      }
      if (pendingAt_ >= pending_.size()) break;
      n += takePending(bufs.subspan(n), sizes.subspan(n), offset, from(n));
    }
    if (n > 0) return n;
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(p, 2, -1) < 0 && errno != EINTR) return base::errorf("poll TUN: %s", strerror(errno));
  }
  return netstack::errClosed();
}

// Segments of one flow that follow each other go out as one super-packet the
// kernel takes as it would from a NIC with receive offload.
void FdTun::writeMerged(std::span<const std::span<const uint8_t>> run, size_t offset) {
  auto first = run[0].subspan(offset);
  bool v6 = (first[0] >> 4) == 6;
  size_t ipLen = v6 ? netstack::kIpv6HeaderLen : size_t(first[0] & 0x0f) * 4;
  size_t hdr = ipLen + size_t(first[ipLen + 12] >> 4) * 4;
  size_t mss = first.size() - hdr;
  merged_.assign(first.begin(), first.end());
  for (size_t i = 1; i < run.size(); ++i) {
    auto p = run[i].subspan(offset);
    merged_.insert(merged_.end(), p.begin() + long(hdr), p.end());
    merged_[ipLen + 13] |= p[ipLen + 13];  // PSH of the last
  }
  size_t total = merged_.size();
  uint8_t* ip = merged_.data();
  if (v6) {
    ip[4] = uint8_t((total - ipLen) >> 8);
    ip[5] = uint8_t(total - ipLen);
  } else {
    ip[2] = uint8_t(total >> 8);
    ip[3] = uint8_t(total);
    ip[10] = ip[11] = 0;
    uint16_t c = netstack::checksumFold(netstack::checksumAdd(0, ip, ipLen));
    ip[10] = uint8_t(c >> 8);
    ip[11] = uint8_t(c);
  }
  // The kernel finishes the TCP checksum of each segment from the pseudo-header's sum.
  base::ipAddress src = v6 ? netstack::ipFromWire6(ip + 8) : netstack::ipFromWire4(ip + 12);
  base::ipAddress dst = v6 ? netstack::ipFromWire6(ip + 24) : netstack::ipFromWire4(ip + 16);
  uint16_t partial = uint16_t(~netstack::checksumFold(
      netstack::pseudoHeaderSum(src, dst, netstack::kProtoTcp, uint32_t(total - ipLen))));
  ip[ipLen + 16] = uint8_t(partial >> 8);
  ip[ipLen + 17] = uint8_t(partial);
  VnetHeader h{VnetHeader::kNeedsChecksum,
               v6 ? VnetHeader::kGsoTcp6 : VnetHeader::kGsoTcp4,
               uint16_t(hdr),
               uint16_t(mss),
               uint16_t(ipLen),
               16};
  uint8_t hb[VnetHeader::kSize];
  h.write(hb);
  iovec iov[2] = {{hb, sizeof hb}, {merged_.data(), merged_.size()}};
  (void)!writev(fd_, iov, 2);
}

base::Result<size_t> FdTun::Write(std::span<const std::span<const uint8_t>> bufs, size_t offset) {
  if (closed_) return netstack::errClosed();
  if (!offload_.vnetHeader) {
    for (auto& b : bufs) {
      // A full TUN queue drops the packet, as a congested link would.
      if (b.size() > offset) (void)!write(fd_, b.data() + offset, b.size() - offset);
    }
    return bufs.size();
  }
  uint8_t none[VnetHeader::kSize] = {};
  for (size_t i = 0; i < bufs.size();) {
    if (bufs[i].size() <= offset) {
      ++i;
      continue;
    }
    auto head = bufs[i].subspan(offset);
    size_t j = i + 1, bytes = head.size();
    size_t mss = netstack::tcpPayloadSize(head);
    while (j < bufs.size() && bufs[j].size() > offset && mss > 0) {
      auto prev = bufs[j - 1].subspan(offset), next = bufs[j].subspan(offset);
      if (bytes + next.size() > 65000 || !netstack::canCoalesceTcp(prev, next, mss)) break;
      bytes += next.size();
      ++j;
    }
    if (j - i > 1) {
      writeMerged(bufs.subspan(i, j - i), offset);
    } else {
      iovec iov[2] = {{none, sizeof none}, {const_cast<uint8_t*>(head.data()), head.size()}};
      (void)!writev(fd_, iov, 2);
    }
    i = j;
  }
  return bufs.size();
}

}  // namespace tessaline::testbed
