// Loopback plumbing for the TLS tests: a socket as a Stream that records what
// it wrote, openssl s_server as the independent peer (stdin for commands,
// its output watched until a text shows), and certificates made by openssl.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/proxy/stream.h"
#include "testbed/topology/child_process.h"

namespace tls13test {

using bytes = std::vector<uint8_t>;

// What a stream wrote, one entry a writeAll; it outlives the stream.
class writeLog {
 public:
  void add(std::span<const uint8_t> data);
  std::vector<bytes> writes() const;

 private:
  mutable std::mutex mu_;
  std::vector<bytes> writes_;
};

// A TCP socket; reads give up after 10 s.
class socketStream : public tessaline::proxy::Stream {
 public:
  explicit socketStream(int fd, std::shared_ptr<writeLog> log = nullptr)
      : fd_(fd), log_(std::move(log)) {}
  ~socketStream() override;
  base::Result<size_t> read(std::span<uint8_t> buf) override;
  base::Error writeAll(std::span<const uint8_t> data) override;
  void closeWrite() override;
  void abort() override;

 private:
  int fd_;
  std::shared_ptr<writeLog> log_;
};

int connectLoopback(uint16_t port);
// A listener on 127.0.0.1 at a port of the kernel's choice.
int listenLoopback(uint16_t& port);
// One accepted connection, or -1 after 10 s.
int acceptWithin(int listener);

struct certificate {
  std::string certPem, keyPem;  // files
  bytes certDer, keyDer;        // PKCS#8
};
// kind: "ed25519", "ec" (P-256) or "rsa"; for the name tls13.test.
certificate makeCertificate(const std::filesystem::path& dir, const std::string& kind);

// openssl s_server -tls1_3 on 127.0.0.1; killed with its group at the end.
class sServer {
 public:
  sServer(const certificate& cert, std::vector<std::string> extra);
  ~sServer();
  bool started() const { return port_ != 0; }
  uint16_t port() const { return port_; }
  // Lines on its stdin: data for the client, or its K/k commands.
  void input(const std::string& text);
  // Waits (10 s at most) until its output holds text; true when it does.
  bool waitFor(const std::string& text);
  std::string output();

 private:
  std::optional<tessaline::testbed::ChildProcess> child_;
  int in_ = -1, out_ = -1;
  uint16_t port_ = 0;
  std::string seen_;
};

}  // namespace tls13test
