// The internet host's external-IP service answers an HTTP GET with the
// address it saw, as the public services do.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "host_probe.h"

namespace {

using tessaline::testbed::kExternalIPPort;
using tessaline::testbed::Topology;

// One GET from the calling thread's namespace; the whole answer.
std::string get(const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(kExternalIPPort);
  ::inet_pton(AF_INET, Topology::internetHostAddress().c_str(), &sa.sin_addr);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) > 0) {
    char buf[512];
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, 10000) > 0) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      answer.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return answer;
}

TEST(ExternalIPService, AnswersTheCallersAddress) {
  if (!tessaline::testbed::topologySupported()) GTEST_SKIP() << "needs root and iproute2";
  auto t = Topology::build({});
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(Topology::externalIPServiceURL(), "http://192.0.2.80:8080/");
  std::string answer, refused;
  hostprobe::inClient(**t, [&] {
    answer = get("GET / HTTP/1.1\r\nHost: 192.0.2.80\r\n\r\n");
    refused = get("POST / HTTP/1.1\r\nHost: 192.0.2.80\r\n\r\n");
  });
  const std::string body = (*t)->adapters()[0].address4 + "\n";
  ASSERT_GE(answer.size(), body.size()) << answer;
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  EXPECT_EQ(answer.substr(answer.size() - body.size()), body) << answer;
  EXPECT_EQ(refused, "");
  EXPECT_EQ((*t)->externalIP().answered(), 1u);
}

}  // namespace
