#include "tests/tunnel_hysteria2/udp_capture.h"

#include "base/format.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

namespace hy2test {
namespace tb = tessaline::testbed;
namespace {

// tcpdump's stderr until it says it listens, within limit.
bool listening(int fd, std::string& said) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (said.find("listening on") == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[512];
    ssize_t r = read(fd, buf, sizeof buf);
    if (r <= 0) return false;
    said.append(buf, static_cast<size_t>(r));
  }
  return true;
}

uint32_t le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// The UDP payload of an Ethernet frame, when it carries one whole.
std::optional<std::span<const uint8_t>> udpPayload(std::span<const uint8_t> frame) {
  if (frame.size() < 14) return std::nullopt;
  uint16_t type = static_cast<uint16_t>(frame[12] << 8 | frame[13]);
  auto ip = frame.subspan(14);
  std::span<const uint8_t> udp;
  if (type == 0x0800 && ip.size() >= 20) {
    size_t ihl = (ip[0] & 0x0f) * 4u;
    bool firstFragment = ((ip[6] & 0x1f) | ip[7]) == 0;
    if (ip[9] != 17 || !firstFragment || ip.size() < ihl) return std::nullopt;
    udp = ip.subspan(ihl);
  } else if (type == 0x86dd && ip.size() >= 40) {
    if (ip[6] != 17) return std::nullopt;
    udp = ip.subspan(40);
  } else {
    return std::nullopt;
  }
  if (udp.size() < 8) return std::nullopt;
  return udp.subspan(8);
}

}  // namespace

base::Result<std::unique_ptr<udpCapture>> udpCapture::start(const std::string& netns,
                                                            const std::string& link,
                                                            const std::string& filter,
                                                            const std::string& file) {
  int err[2];
  if (pipe2(err, O_CLOEXEC) != 0) return base::newError("pipe");
  tb::ChildSpec spec;
  // Immediate mode: packets still in the kernel's buffer block are lost when
  // tcpdump is stopped. -Z root: the file is opened after tcpdump would drop
  // to its own user.
  spec.argv = {"tcpdump", "-i", link, "-n",  "--immediate-mode", "-U", "-Z",
               "root",    "-w", file, filter};
  spec.netns = netns;
  spec.stderrFd = err[1];
  auto child = tb::ChildProcess::start(spec);
  close(err[1]);
  if (!child) {
    close(err[0]);
    return child.error();
  }
  std::unique_ptr<udpCapture> c(new udpCapture());
  c->child_.emplace(std::move(*child));
  c->file_ = file;
  c->err_ = err[0];
  if (!listening(err[0], c->said_))
    return base::errorf("tcpdump on %s did not start: %s", link, c->said_);
  return c;
}

udpCapture::~udpCapture() {
  if (child_) child_->stop();
  if (err_ >= 0) close(err_);
}

base::Result<std::vector<std::vector<uint8_t>>> udpCapture::finish() {
  // tcpdump may lag behind the traffic; a stop throws away what it has not
  // written yet. At least the first packet is awaited, within a bound.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (std::error_code ec; std::chrono::steady_clock::now() < until;) {
    auto size = std::filesystem::file_size(file_, ec);
    if (!ec && size > 24) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  child_->stop();
  char buf[512];
  for (ssize_t r; (r = read(err_, buf, sizeof buf)) > 0;) said_.append(buf, static_cast<size_t>(r));
  std::ifstream in(file_, std::ios::binary);
  std::vector<uint8_t> f((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Written by tcpdump on this machine: little-endian, microseconds or nanoseconds.
  if (f.size() < 24 || (le32(f.data()) != 0xa1b2c3d4 && le32(f.data()) != 0xa1b23c4d))
    return base::errorf("%s is not a capture tcpdump wrote here", file_);
  if (le32(f.data() + 20) != 1) return base::errorf("%s is not an Ethernet capture", file_);
  std::vector<std::vector<uint8_t>> out;
  size_t at = 24;
  while (at + 16 <= f.size()) {
    size_t len = le32(f.data() + at + 8);
    if (at + 16 + len > f.size()) return base::errorf("%s ends inside a packet", file_);
    std::span<const uint8_t> frame(f.data() + at + 16, len);
    if (auto p = udpPayload(frame)) out.emplace_back(p->begin(), p->end());
    at += 16 + len;
  }
  return out;
}

bool quicV1LongHeader(std::span<const uint8_t> p) {
  return p.size() >= 5 && (p[0] & 0xc0) == 0xc0 && p[1] == 0 && p[2] == 0 && p[3] == 0 && p[4] == 1;
}

}  // namespace hy2test
