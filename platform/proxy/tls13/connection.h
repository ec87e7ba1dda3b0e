// An established TLS 1.3 connection as a byte stream: application data both
// ways, KeyUpdate both ways, tickets ignored, close_notify on closeWrite.
// One thread may read while another writes; abort() works from any thread.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "platform/proxy/stream.h"
#include "platform/proxy/tls13/record.h"

namespace tessaline::proxy::tls13 {

// The transport and the two directions of records over it; its address
// stays put while a handshake hands it on.
struct channel {
  explicit channel(std::unique_ptr<Stream> s) : stream(std::move(s)), in(*stream), out(*stream) {}
  std::unique_ptr<Stream> stream;
  recordReader in;
  recordWriter out;
};

// Sends a fatal alert (or close_notify) under the current write keys; a
// failure to send is of no further interest to a closing connection.
void sendAlert(recordWriter& out, uint8_t code);

class connection : public Stream {
 public:
  connection(std::unique_ptr<channel> ch, std::string alpn, uint16_t suite);
  base::Result<size_t> read(std::span<uint8_t> buf) override;
  base::Error writeAll(std::span<const uint8_t> data) override;
  // close_notify, then the end of the transport's write side.
  void closeWrite() override;
  void abort() override;

  // New write keys; with requestPeer the peer is asked to renew its own.
  base::Error updateKeys(bool requestPeer);
  // How many times each direction's keys were renewed.
  uint64_t readKeyGeneration() const { return readGeneration_; }
  uint64_t writeKeyGeneration() const { return writeGeneration_; }
  const std::string& alpn() const { return alpn_; }
  uint16_t suite() const { return suite_; }

 private:
  base::Error readRecord();
  size_t take(std::span<uint8_t> buf);  // from the record in hand
  base::Error postHandshake();
  base::Error sendKeyUpdate(bool requestPeer);
  base::Error fail(base::Error err);

  std::unique_ptr<channel> ch_;
  std::string alpn_;
  uint16_t suite_;
  std::mutex readMu_;
  bytes data_;
  size_t pos_ = 0;
  bytes handshake_;
  bool ended_ = false;
  base::Error readErr_;
  std::mutex writeMu_;
  bool writeClosed_ = false;
  std::atomic<uint64_t> readGeneration_ = 0;
  std::atomic<uint64_t> writeGeneration_ = 0;
};

}  // namespace tessaline::proxy::tls13
