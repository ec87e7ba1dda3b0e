// awg-node: runs the tunnel device on a Linux TUN inside a testbed namespace.
//
//   awg-node --interface NAME --config FILE [--mtu N] [--address CIDR]... [--route CIDR]...
//            [--forward] [--verbose]
//
// The configuration file holds the device's "set" text (key=value lines). The node serves the
// text interface on /var/run/wireguard/NAME.sock, so wg(8) reads and changes it, and stops on
// SIGINT or SIGTERM.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/wg/device.h"
#include "testbed/awg-node/control_socket.h"

namespace {

int fail(const std::string& msg) {
  std::fprintf(stderr, "awg-node: %s\n", msg.c_str());
  return 1;
}

// True when the process runs in a namespace made with "ip netns add" (the testbed's and the
// tests' namespaces), never the machine's own.
bool inNamedNetns() {
  struct stat self {};
  if (stat("/proc/self/ns/net", &self) != 0) return false;
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator("/var/run/netns", ec)) {
    struct stat st {};
    if (stat(e.path().c_str(), &st) == 0 && st.st_ino == self.st_ino && st.st_dev == self.st_dev)
      return true;
  }
  return false;
}

// Names go to ip(8) as single arguments, never through a shell.
int runIp(const std::vector<std::string>& args) {
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>("ip"));
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp("ip", argv.data());
    _exit(127);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

bool validName(const std::string& n) {
  if (n.empty() || n.size() > 15) return false;
  for (char c : n)
    if (!(isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.')) return false;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string name, config;
  int mtu = 1420;
  bool forward = false, verbose = false;
  std::vector<std::string> addresses, routes;
  for (int k = 1; k < argc; k++) {
    std::string a = argv[k];
    auto next = [&]() -> std::string { return k + 1 < argc ? argv[++k] : ""; };
    if (a == "--interface")
      name = next();
    else if (a == "--config")
      config = next();
    else if (a == "--mtu")
      mtu = std::atoi(next().c_str());
    else if (a == "--address")
      addresses.push_back(next());
    else if (a == "--route")
      routes.push_back(next());
    else if (a == "--forward")
      forward = true;
    else if (a == "--verbose")
      verbose = true;
    else
      return fail("unknown argument " + a);
  }
  if (!validName(name) || config.empty())
    return fail(
        "usage: awg-node --interface NAME --config FILE [--mtu N] [--address CIDR]... "
        "[--route CIDR]... [--forward]");
  if (mtu < 576 || mtu > 65535) return fail("invalid --mtu");
  // The node changes links, routes and forwarding: only ever inside a testbed namespace.
  if (!inNamedNetns()) return fail("refusing to run outside a namespace made with ip netns");

  // Blocked from the start, so that a stop always removes the control socket.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  std::ifstream in(config);
  if (!in) return fail("cannot read " + config);
  std::stringstream text;
  text << in.rdbuf();

  auto tun = wg::createLinuxTun(name, mtu);
  if (!tun.ok()) return fail(tun.error().message());
  auto logger = wg::newLogger(verbose ? wg::LogLevel::verbose : wg::LogLevel::error,
                              "awg-node(" + name + "): ", stderr);
  wg::Device dev(*tun, wg::newStdNetBind(64), logger);
  if (auto err = dev.IpcSet(text.str())) return fail("configuration: " + err.message());
  // The text held keys; it is not kept.
  std::string wipe = text.str();
  wg::secureZero(wipe.data(), wipe.size());

  for (auto& a : addresses)
    if (runIp({"address", "add", a, "dev", name}) != 0) return fail("cannot add address " + a);
  if (runIp({"link", "set", name, "up"}) != 0) return fail("cannot bring the link up");
  for (auto& r : routes)
    if (runIp({"route", "add", r, "dev", name}) != 0) return fail("cannot add route " + r);
  if (forward) {
    for (const char* f :
         {"/proc/sys/net/ipv4/ip_forward", "/proc/sys/net/ipv6/conf/all/forwarding"}) {
      std::ofstream s(f);
      s << "1\n";
    }
  }
  if (auto err = dev.Up()) return fail("up: " + err.message());

  // The socket appears once the node is up, so that it marks readiness; one that another node
  // serves is refused.
  auto control = awgnode::ControlSocket::claim("/var/run/wireguard/" + name + ".sock");
  if (!control.ok()) return fail(control.error().message());
  awgnode::ControlServer server(std::move(*control), dev, logger);
  std::printf("awg-node: %s up, listening on UDP port %d\n", name.c_str(), dev.listenPort());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&sigs, &sig);
  server.stop();
  dev.Close();
  std::printf("awg-node: %s stopped\n", name.c_str());
  return 0;
}
