// hysteria2-node: the testbed's Hysteria 2 server, in a testbed namespace.
//
//   hysteria2-node --password PW [--listen ADDR] [--port N] [--name SNI] [--salamander PW]
//                  [--refuse HOST:PORT]... [--refuse-all] [--drop-after BYTES] [--mute]
//                  [--cert-out FILE] [--identity FILE]
//
// Prints the SHA-256 of the certificate it made, then "listening"; stops on SIGINT or
// SIGTERM; SIGUSR1 makes it stop answering, and answer again.
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/hex.h"
#include "testbed/hysteria2-node/certificate.h"
#include "testbed/hysteria2-node/node.h"

namespace {

int fail(const std::string& msg) {
  std::fprintf(stderr, "hysteria2-node: %s\n", msg.c_str());
  return 1;
}

// True when the process runs in a namespace made with "ip netns add", never the machine's own.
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

bool parseNumber(const std::string& text, unsigned long long max, unsigned long long& out) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  out = std::strtoull(text.c_str(), nullptr, 10);
  return out <= max;
}

}  // namespace

int main(int argc, char** argv) {
  hy2node::nodeOptions o;
  std::string name = "node.test", certOut, identity;
  for (int k = 1; k < argc; k++) {
    std::string a = argv[k];
    auto next = [&]() -> std::string { return k + 1 < argc ? argv[++k] : ""; };
    unsigned long long n = 0;
    if (a == "--listen") {
      o.listen = next();
    } else if (a == "--port") {
      if (!parseNumber(next(), 65535, n) || n == 0) return fail("invalid --port");
      o.port = static_cast<uint16_t>(n);
    } else if (a == "--password") {
      o.password = next();
    } else if (a == "--name") {
      name = next();
    } else if (a == "--salamander") {
      o.salamander = next();
      if (o.salamander->empty()) return fail("empty --salamander");
    } else if (a == "--refuse") {
      o.refuse.push_back(next());
    } else if (a == "--refuse-all") {
      o.refuseAll = true;
    } else if (a == "--drop-after") {
      if (!parseNumber(next(), ~0ull, n)) return fail("invalid --drop-after");
      o.dropAfter = n;
    } else if (a == "--mute") {
      o.mute = true;
    } else if (a == "--cert-out") {
      certOut = next();
    } else if (a == "--identity") {
      identity = next();
    } else {
      return fail("unknown argument " + a);
    }
  }
  if (o.password.empty()) return fail("usage: hysteria2-node --password PW [options]");
  if (!inNamedNetns()) return fail("refusing to run outside a namespace made with ip netns");

  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGUSR1);
  sigprocmask(SIG_BLOCK, &sigs, nullptr);
  int sfd = signalfd(-1, &sigs, SFD_CLOEXEC);
  if (sfd < 0) return fail("signalfd");

  umask(077);
  auto cert =
      identity.empty() ? hy2node::makeCertificate(name) : hy2node::keptCertificate(name, identity);
  if (!cert) return fail(cert.error().message());
  if (!certOut.empty()) {
    std::ofstream out(certOut);
    out << cert->pem.substr(0, cert->pem.find("-----BEGIN", cert->pem.find("-----END")));
    if (!out) return fail("cannot write " + certOut);
  }
  // Kept with the identity: the key's digest, which a restart reads again.
  o.resetSecret = base::sha256Hex(cert->pem);
  std::printf("hysteria2-node: certificate sha256 %s\n", cert->sha256.c_str());
  std::fflush(stdout);
  if (base::Error e = hy2node::serve(o, cert->cred, sfd)) return fail(e.message());
  std::printf("hysteria2-node: stopped\n");
  return 0;
}
