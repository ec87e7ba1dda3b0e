// A small application for the router's tests, copied under the names the
// process rules match ("fetch.exe", "other.exe"). It resolves a name through
// the router adapter's DNS server, as the Windows resolver would, connects
// to who-am-i at the answer and prints "ip=<answer> seen=<reply line>".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "base/dns_message.h"

namespace {

// Performs one lookup and one TCP read, then reports both in a line of output and an exit code.
// The address from resolve() feeds whoami(), which is skipped when there is no address. This limit
// applies to each single wait, not to the whole run.
constexpr int kLimitMs = 10000;

bool waitReadable(int fd) {
  pollfd p{fd, POLLIN, 0};
  // A timeout gives 0 and an error gives -1, so both count as not readable.
  return ::poll(&p, 1, kLimitMs) == 1;
}

std::string resolve(const char* server, const char* name) {
  auto q = base::dns::buildQuery(0x5151, name, 1);
  if (!q.ok()) return "";
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(53);
  ::inet_pton(AF_INET, server, &to.sin_addr);
  std::string ip;
  // A silent server costs three waits of 10 s, about 30 s in all. An answer that does not match
  // also uses up an attempt.
  for (int attempt = 0; attempt < 3 && ip.empty(); ++attempt) {
    ::sendto(s, q->data(), q->size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    if (!waitReadable(s)) continue;
    uint8_t buf[1500];
    ssize_t n = ::recv(s, buf, sizeof buf, 0);
    if (n <= 0) continue;
    std::span<const uint8_t> msg(buf, size_t(n));
    base::dns::header h;
    size_t pos = 0;
    if (base::dns::matchResponse(msg, 0x5151, name, 1, h, pos) != base::dns::match::ours) continue;
    for (int i = 0; i < h.ancount; ++i) {
      base::dns::record r;
      if (!base::dns::readRecord(msg, pos, r)) break;
      // Type 1 with 4 bytes is an IPv4 address; other records, such as a CNAME ahead of it, are
      // passed over.
      if (r.type == 1 && r.data.size() == 4) {
        char text[INET_ADDRSTRLEN];
        ::inet_ntop(AF_INET, r.data.data(), text, sizeof text);
        ip = text;
        break;
      }
    }
    // A matching answer without an address is final: "none" ends the retries, while an empty
    // string means no usable answer came.
    if (ip.empty()) ip = "none";
  }
  ::close(s);
  return ip;
}

std::string whoami(const std::string& ip, int port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // On Linux the send timeout also bounds connect().
  timeval tv{kLimitMs / 1000, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(uint16_t(port));
  ::inet_pton(AF_INET, ip.c_str(), &to.sin_addr);
  std::string line;
  if (::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    // Reads byte by byte up to the newline; a close or timeout also ends the loop and keeps what
    // has arrived.
    char c;
    while (::recv(s, &c, 1, 0) == 1 && c != '\n') line += c;
  }
  ::close(s);
  return line;
}

}  // namespace

// app_client <dns server> <name> <port>
int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s DNS NAME PORT\n", argv[0]);
    return 2;
  }
  std::string ip = resolve(argv[1], argv[2]);
  std::string seen = ip.empty() || ip == "none" ? "" : whoami(ip, std::atoi(argv[3]));
  std::printf("ip=%s seen=%s\n", ip.c_str(), seen.c_str());
  // Success requires a non-empty reply line, not just a resolved name.
  return seen.empty() ? 1 : 0;
}
