// reality-node: the testbed's REALITY server, run inside a testbed namespace.
//
//   reality-node --listen ADDR:PORT --private-key-file FILE --short-id HEX...
//                --server-name NAME... --user UUID[,FLOW]... --dest ADDR:PORT
//                [--max-skew SECONDS] [--bridge-port PORT --wireguard ADDR:PORT]
//                [--close-after BYTES] [--refuse-bridge] [--stop-answering]
//
// The private key file (the owner's alone) holds the X25519 key in base64url. The node prints
// the public key, then "listening" once it accepts, and a line for each connection's outcome.
// SIGUSR1 turns "stop answering" on, SIGUSR2 off; SIGINT or SIGTERM stops it.
#include <netinet/in.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "platform/proxy/reality/reality_auth.h"
#include "platform/winsim/net_safety.h"
#include "testbed/reality-node/bridge.h"
#include "testbed/reality-node/fd_stream.h"
#include "testbed/reality-node/options.h"

namespace {

using namespace realitynode;

int fail(const std::string& msg) {
  std::fprintf(stderr, "reality-node: %s\n", msg.c_str());
  return 1;
}

int listenOn(const sockaddr_storage& at) {
  int s = ::socket(at.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  const socklen_t len = at.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  if (s < 0 || ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      ::bind(s, reinterpret_cast<const sockaddr*>(&at), len) != 0 || ::listen(s, 64) != 0) {
    if (s >= 0) ::close(s);
    return -1;
  }
  return s;
}

// Accepts until the listener is shut down; each connection on a thread of its own, which
// the process's end takes down.
std::thread acceptor(int listener, std::function<void(int)> serve) {
  return std::thread([listener, serve = std::move(serve)] {
    for (;;) {
      int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      sendAtOnce(fd);
      std::thread([serve, fd] { serve(fd); }).detach();
    }
  });
}

}  // namespace

int main(int argc, char** argv) {
  auto parsed = parseOptions(std::vector<std::string>(argv + 1, argv + argc));
  if (!parsed) return fail(parsed.error().message() + "\n" + usage);
  // Only ever inside a namespace the testbed or a test made and marked.
  if (auto e = winsim::checkNetworkNamespace()) return fail("refusing to run: " + e.message());
  options& o = *parsed;

  sigset_t sigs;
  sigemptyset(&sigs);
  for (int s : {SIGINT, SIGTERM, SIGUSR1, SIGUSR2}) sigaddset(&sigs, s);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  auto pub = tessaline::proxy::reality::publicKeyOf(o.config.auth.privateKey);
  if (!pub) return fail(pub.error().message());
  report("public key " + tessaline::proxy::reality::encodePublicKey(*pub));

  faults f;
  f.closeAfterBytes = o.closeAfterBytes;
  f.stopAnswering = o.stopAnswering;
  const int listener = listenOn(o.listen);
  if (listener < 0) return fail("cannot listen");
  int bridge = -1;
  if (o.config.bridgePort != 0 && !o.refuseBridge) {
    sockaddr_storage at{};
    auto* a = reinterpret_cast<sockaddr_in*>(&at);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a->sin_port = htons(o.config.bridgePort);
    bridge = listenOn(at);
    if (bridge < 0) return fail("cannot listen on the bridge port");
  }
  std::thread main = acceptor(listener, [&o, &f](int fd) { serveConnection(fd, o.config, f); });
  std::thread bridgeThread;
  if (bridge >= 0) bridgeThread = acceptor(bridge, [&o](int fd) { serveBridge(fd, o.wireguard); });
  report(std::string("listening") + (bridge >= 0 ? ", bridge up" : ""));

  for (;;) {
    int sig = 0;
    sigwait(&sigs, &sig);
    if (sig != SIGUSR1 && sig != SIGUSR2) break;
    // Set, not toggled: a signal may come twice (to the process and its group).
    f.stopAnswering = sig == SIGUSR1;
    report(f.stopAnswering ? "stopped answering" : "answering again");
  }
  ::shutdown(listener, SHUT_RDWR);
  if (bridge >= 0) ::shutdown(bridge, SHUT_RDWR);
  main.join();
  if (bridgeThread.joinable()) bridgeThread.join();
  report("stopped");
  // Connections still served end with the process.
  std::fflush(stdout);
  std::_Exit(0);
}
