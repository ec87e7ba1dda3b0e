// The record layer over a byte stream: plaintext records until keys are set,
// then AEAD-protected ones with the content type inside. Reading and writing
// keep separate state, so one thread may read while another writes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "platform/proxy/stream.h"
#include "platform/proxy/tls13/key_schedule.h"

namespace tessaline::proxy::tls13 {

enum class contentType : uint8_t {
  changeCipherSpec = 20,
  alert = 21,
  handshake = 22,
  applicationData = 23,
};

inline constexpr size_t maxPlaintext = 1 << 14;
inline constexpr size_t maxCiphertext = maxPlaintext + 256;

// One direction's protection: the secret it came from, its keys, its count.
struct recordKeys {
  suiteInfo suite;
  bytes secret;
  trafficKeys keys;
  uint64_t sequence = 0;
};
recordKeys recordKeysOf(const suiteInfo& s, bytes secret);

// The whole record for the wire; advances the sequence.
base::Result<bytes> sealRecord(recordKeys& k, contentType type, std::span<const uint8_t> data);
struct plainRecord {
  contentType type;
  bytes data;
};
// A protected record with its header; advances the sequence.
base::Result<plainRecord> openRecord(recordKeys& k, std::span<const uint8_t> record);

// Reads take what the stream holds, up to many records, into one buffer the
// records are opened from in place.
class recordReader {
 public:
  explicit recordReader(Stream& s);
  // The next record, decrypted once keys are set. Change cipher spec
  // records are skipped while allowChangeCipherSpec holds.
  base::Result<plainRecord> read();
  // A whole record is held: read takes it without reading the stream.
  bool holdsRecord() const;
  void setKeys(recordKeys k) { keys_ = std::move(k); }
  const std::optional<recordKeys>& keys() const { return keys_; }
  bool allowChangeCipherSpec = true;

 private:
  base::Error fill(size_t n);
  Stream& stream_;
  bytes buf_;
  size_t at_ = 0, end_ = 0;  // the bytes read and not yet taken
  std::optional<recordKeys> keys_;
};

class recordWriter {
 public:
  explicit recordWriter(Stream& s) : stream_(s) {}
  // Split into records of at most 2^14 bytes, all of them in one write.
  base::Error write(contentType type, std::span<const uint8_t> data);
  void setKeys(recordKeys k) { keys_ = std::move(k); }
  const std::optional<recordKeys>& keys() const { return keys_; }
  // legacy_record_version of unprotected records (0x0301 for a first hello).
  uint16_t plainVersion = 0x0303;

 private:
  Stream& stream_;
  std::optional<recordKeys> keys_;
};

}  // namespace tessaline::proxy::tls13
