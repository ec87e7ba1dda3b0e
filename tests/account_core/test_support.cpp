#include "tests/account_core/test_support.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "vpn/client/cmd/tessaline/account/service_trust.h"

namespace tessaline::testing {

namespace fs = std::filesystem;

void TempEnvTest::SetUp() {
  folders_.emplace("account-core");
  ASSERT_FALSE(folders_->root().empty());
  root_ = folders_->root();
  ::unsetenv("TESSALINE_WINSIM_USER");
  appDir_ = folders_->appDir();
  setTrustedRootsFile("");
}

void TempEnvTest::TearDown() {
  setTrustedRootsFile("");
  ::unsetenv("TESSALINE_WINSIM_USER");
  folders_.reset();
}

namespace {

X509* makeCert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuerKey, bool ca,
               const certSpec& spec) {
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  static long serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(cert), ++serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), spec.notBeforeDays * 86400L);
  X509_gmtime_adj(X509_getm_notAfter(cert), spec.notAfterDays * 86400L);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  X509V3_CTX v3;
  X509V3_set_ctx(&v3, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
  auto addExt = [&](int nid, const std::string& value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
    if (ext) {
      X509_add_ext(cert, ext, -1);
      X509_EXTENSION_free(ext);
    }
  };
  if (ca) {
    addExt(NID_basic_constraints, "critical,CA:TRUE");
    addExt(NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExt(NID_basic_constraints, "CA:FALSE");
    std::string san;
    for (const auto& d : spec.dnsNames) san += (san.empty() ? "" : ",") + ("DNS:" + d);
    for (const auto& ip : spec.ipAddresses) san += (san.empty() ? "" : ",") + ("IP:" + ip);
    if (!san.empty()) addExt(NID_subject_alt_name, san);
    addExt(NID_ext_key_usage, "serverAuth");
  }
  X509_sign(cert, issuerKey ? issuerKey : key, EVP_sha256());
  return cert;
}

void writePEMCert(const std::string& path, std::initializer_list<X509*> certs) {
  FILE* f = std::fopen(path.c_str(), "w");
  for (X509* c : certs) PEM_write_X509(f, c);
  std::fclose(f);
}

}  // namespace

testCA::testCA(const fs::path& dir, const std::string& name) : dir_(dir) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  certSpec spec;
  spec.notAfterDays = 365;
  X509* cert = makeCert(key, name, nullptr, nullptr, true, spec);
  key_ = key;
  cert_ = cert;
  caFile_ = (dir_ / (name + "-ca.pem")).string();
  writePEMCert(caFile_, {cert});
}

testCA::~testCA() {
  X509_free(static_cast<X509*>(cert_));
  EVP_PKEY_free(static_cast<EVP_PKEY*>(key_));
}

std::string testCA::certFile(const std::string& name) const {
  return (dir_ / (name + ".crt")).string();
}
std::string testCA::keyFile(const std::string& name) const {
  return (dir_ / (name + ".key")).string();
}

std::string testCA::issue(const std::string& name, const certSpec& spec) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = makeCert(key, spec.commonName, static_cast<X509*>(cert_),
                        static_cast<EVP_PKEY*>(key_), false, spec);
  writePEMCert(certFile(name), {cert, static_cast<X509*>(cert_)});
  FILE* f = std::fopen(keyFile(name).c_str(), "w");
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  unsigned char* der = nullptr;
  int len = i2d_X509(cert, &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

tlsServer::tlsServer(const std::string& certFile, const std::string& keyFile)
    : srv_(std::make_unique<::testbed::stoppableSSLServer>(certFile.c_str(), keyFile.c_str())) {
  // One exchange per connection: a kept-alive one would hold stop() up.
  srv_->set_keep_alive_max_count(1);
}

void tlsServer::start(const std::string& host) {
  port_ = srv_->bind_to_any_port(host);
  // The socket already listens: connections queue until the loop accepts.
  thread_ = std::thread([this] { srv_->listen_after_bind(); });
}

tlsServer::~tlsServer() {
  srv_->shutdown();
  if (thread_.joinable()) thread_.join();
}

namespace {

// A TCP listener on 127.0.0.1 at a port the kernel picks.
int listenOnLoopback(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  ::listen(fd, 16);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  port = ntohs(sa.sin_port);
  return fd;
}

}  // namespace

closingServer::closingServer() {
  fd_ = listenOnLoopback(port_);
  thread_ = std::thread([fd = fd_] {
    for (;;) {
      int c = ::accept(fd, nullptr, nullptr);
      if (c < 0) return;
      ::close(c);
    }
  });
}

closingServer::~closingServer() {
  ::shutdown(fd_, SHUT_RDWR);
  ::close(fd_);
  thread_.join();
}

silentServer::silentServer() {
  fd_ = listenOnLoopback(port_);
}

silentServer::~silentServer() {
  ::close(fd_);
}

int closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

}  // namespace tessaline::testing
