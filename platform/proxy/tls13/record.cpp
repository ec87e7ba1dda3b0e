/*
 * Cuts a byte stream into TLS records and back, protecting them once keys are set.
 * recordReader::read has fill buffer one whole record and passes it to openRecord;
 * recordWriter::write splits its data and passes the pieces to sealRecord. Both of those take the
 * nonce from the sequence in recordKeys and advance it on success, so records must be opened in
 * the order they were sealed. New keys start again at sequence 0.
 */
#include "platform/proxy/tls13/record.h"

#include <algorithm>
#include <cstring>

#include "platform/proxy/tls13/alert.h"

namespace tessaline::proxy::tls13 {
namespace {

constexpr size_t headerLength = 5;
// One read may bring this much beside a partial record.
constexpr size_t readAhead = 64 * 1024;

// XORs the sequence, big-endian, into the last 8 bytes of the IV: for sequence 258 the last byte
// is XORed with 2 and the one before with 1. A nonce must not repeat under one key, so the
// sequence may not be set back while the key stays.
bytes nonceOf(const recordKeys& k) {
  bytes nonce = k.keys.iv;
  for (size_t i = 0; i < 8; ++i)
    nonce[nonce.size() - 1 - i] ^= static_cast<uint8_t>(k.sequence >> (8 * i));
  return nonce;
}

bytes header(contentType type, size_t length, uint16_t version = 0x0303) {
  return {static_cast<uint8_t>(type), static_cast<uint8_t>(version >> 8),
          static_cast<uint8_t>(version), static_cast<uint8_t>(length >> 8),
          static_cast<uint8_t>(length)};
}

}  // namespace

recordKeys recordKeysOf(const suiteInfo& s, bytes secret) {
  recordKeys k;
  k.suite = s;
  // The keys are derived before the move on the next line, which empties secret.
  k.keys = trafficKeysOf(s, secret);
  k.secret = std::move(secret);
  return k;
}

base::Result<bytes> sealRecord(recordKeys& k, contentType type, std::span<const uint8_t> data) {
  bytes inner(data.begin(), data.end());
  inner.push_back(static_cast<uint8_t>(type));
  // The header is authenticated along with the data, so it must already hold the final length: 100
  // bytes of data make 101 with the type byte, plus the tag. The outer type is applicationData
  // whatever the real one is.
  bytes out = header(contentType::applicationData, inner.size() + aeadTagLength);
  auto sealed = aeadSeal(k.suite.aead, k.keys.key, nonceOf(k), out, inner);
  if (!sealed) return sealed.error();
  ++k.sequence;
  out.insert(out.end(), sealed->begin(), sealed->end());
  return out;
}

base::Result<plainRecord> openRecord(recordKeys& k, std::span<const uint8_t> record) {
  if (record.size() < headerLength) return alertError(alert::decodeError, "tls: short record");
  auto opened = aeadOpen(k.suite.aead, k.keys.key, nonceOf(k), record.first(headerLength),
                         record.subspan(headerLength));
  if (!opened) return alertError(alert::badRecordMac, "tls: bad record", opened.error());
  ++k.sequence;
  bytes& inner = *opened;
  // The content type is the last byte that is not padding.
  while (!inner.empty() && inner.back() == 0) inner.pop_back();
  if (inner.empty())
    return alertError(alert::unexpectedMessage, "tls: protected record without a content type");
  const auto type = static_cast<contentType>(inner.back());
  inner.pop_back();
  // Measured after padding and type byte are gone, because the limit applies to the content alone.
  if (inner.size() > maxPlaintext)
    return alertError(alert::recordOverflow, "tls: protected record too long");
  return plainRecord{type, std::move(inner)};
}

recordReader::recordReader(Stream& s)
    : stream_(s), buf_(headerLength + maxCiphertext + readAhead) {}

// Returns at once if n unread bytes are already held. A call may move the buffer's contents, so
// pointers into buf_ from before it are not to be used after it.
base::Error recordReader::fill(size_t n) {
  while (end_ - at_ < n) {
    // The partial record moves to the front once too little room is left
    // behind it: it is shorter than one record, so the move is short.
    if (buf_.size() - end_ < readAhead / 2) {
      std::memmove(buf_.data(), buf_.data() + at_, end_ - at_);
      end_ -= at_;
      at_ = 0;
    }
    auto got = stream_.read(std::span(buf_).subspan(end_));
    if (!got) return got.error();
    if (*got == 0) return base::newError("tls: the stream ended in the middle of the connection");
    end_ += *got;
  }
  return {};
}

bool recordReader::holdsRecord() const {
  const size_t held = end_ - at_;
  if (held < headerLength) return false;
  const uint8_t* head = buf_.data() + at_;
  return held >= headerLength + static_cast<size_t>(head[3] << 8 | head[4]);
}

base::Result<plainRecord> recordReader::read() {
  for (;;) {
    if (auto err = fill(headerLength)) return err;
    const uint8_t* head = buf_.data() + at_;
    const auto type = static_cast<contentType>(head[0]);
    const size_t length = static_cast<size_t>(head[3] << 8 | head[4]);
    if (head[1] != 0x03) return alertError(alert::protocolVersion, "tls: not a TLS record");
    // Protected records get 256 bytes more, 16640 in all, for the type byte, padding and tag. The
    // test precedes the second fill, which relies on the record fitting into buf_.
    if (length > (keys_ ? maxCiphertext : maxPlaintext))
      return alertError(alert::recordOverflow, "tls: record too long");
    if (auto err = fill(headerLength + length)) return err;
    // Valid until the next fill, which comes only with the next record.
    std::span<const uint8_t> record(buf_.data() + at_, headerLength + length);
    at_ += record.size();

    // Handled before the keys_ test because this record comes unprotected even when keys are
    // already set; it does not touch the sequence.
    if (type == contentType::changeCipherSpec) {
      // Middlebox compatibility: one byte of 1, during the handshake only.
      if (!allowChangeCipherSpec || length != 1 || record[headerLength] != 1)
        return alertError(alert::unexpectedMessage, "tls: unexpected change_cipher_spec");
      continue;
    }
    if (keys_) {
      if (type != contentType::applicationData)
        return alertError(alert::unexpectedMessage, "tls: unprotected record after the keys");
      auto opened = openRecord(*keys_, record);
      if (!opened) return opened.error();
      // Empty application data is legal, for instance as pure padding; empty handshake or alert
      // records are not.
      if (opened->data.empty() && opened->type != contentType::applicationData)
        return alertError(alert::unexpectedMessage, "tls: empty record");
      return opened;
    }
    if (type != contentType::handshake && type != contentType::alert)
      return alertError(alert::unexpectedMessage, "tls: unexpected unprotected record");
    if (length == 0) return alertError(alert::unexpectedMessage, "tls: empty record");
    return plainRecord{type, bytes(record.begin() + headerLength, record.end())};
  }
}

base::Error recordWriter::write(contentType type, std::span<const uint8_t> data) {
  bytes wire;
  size_t pos = 0;
  // The body runs at least once, so empty data still produces one record. 40000 bytes become
  // records of 16384, 16384 and 7232; if sealing one of them fails, nothing is written.
  do {
    const size_t n = std::min(maxPlaintext, data.size() - pos);
    auto part = data.subspan(pos, n);
    bytes record;
    if (keys_) {
      auto sealed = sealRecord(*keys_, type, part);
      if (!sealed) return sealed.error();
      record = std::move(*sealed);
    } else {
      record = header(type, n, plainVersion);
      record.insert(record.end(), part.begin(), part.end());
    }
    if (wire.empty())
      wire = std::move(record);
    else
      wire.insert(wire.end(), record.begin(), record.end());
    pos += n;
  } while (pos < data.size());
  return stream_.writeAll(wire);
}

}  // namespace tessaline::proxy::tls13
