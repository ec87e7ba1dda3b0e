// Fixtures of the account core suites: a fresh host and application data
// folder per test, a test CA made with OpenSSL at run time, and HTTPS
// servers on 127.0.0.1 signed by it.
#pragma once

#include <gtest/gtest.h>

#include "testbed/account-service/stoppable_server.h"
#include "tests/support/files.h"
#include "tests/support/fresh_host.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tessaline::testing {

// Fresh TESSALINE_WINSIM_DIR and APPDATA under one temporary folder; the
// simulated user is "user" unless a test changes it.
class TempEnvTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::optional<freshHostFolders> folders_;
  std::filesystem::path root_;
  std::filesystem::path appDir_;  // APPDATA/Tessaline
};

struct certSpec {
  std::string commonName;
  std::vector<std::string> dnsNames;
  std::vector<std::string> ipAddresses;
  long notBeforeDays = -1;
  long notAfterDays = 30;
};

// A CA and the leaf certificates it signs, written as PEM files.
class testCA {
 public:
  explicit testCA(const std::filesystem::path& dir, const std::string& name);
  ~testCA();
  std::string caFile() const { return caFile_; }
  // Writes "<name>.crt" (leaf then CA) and "<name>.key"; returns the leaf's DER.
  std::string issue(const std::string& name, const certSpec& spec);
  std::string certFile(const std::string& name) const;
  std::string keyFile(const std::string& name) const;

 private:
  std::filesystem::path dir_;
  std::string caFile_;
  void* key_ = nullptr;
  void* cert_ = nullptr;
};

// An HTTPS server on 127.0.0.1 with a port of the system's choice.
class tlsServer {
 public:
  tlsServer(const std::string& certFile, const std::string& keyFile);
  ~tlsServer();
  httplib::SSLServer& http() { return *srv_; }
  void start(const std::string& host = "127.0.0.1");
  int port() const { return port_; }

 private:
  std::unique_ptr<::testbed::stoppableSSLServer> srv_;
  std::thread thread_;
  int port_ = 0;
};

// A TCP listener on 127.0.0.1 that accepts and at once closes every
// connection (a TLS handshake with it fails).
class closingServer {
 public:
  closingServer();
  ~closingServer();
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// A TCP listener on 127.0.0.1 that never accepts: connections complete in
// its backlog and never hear a byte (a TLS handshake with it stalls).
class silentServer {
 public:
  silentServer();
  ~silentServer();
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A port on 127.0.0.1 that nothing listens on.
int closedPort();

}  // namespace tessaline::testing
