/*
 * Turns the records of a finished handshake into a byte stream. Incoming records are sorted by
 * type: application data waits in data_ for read(), an alert ends or breaks the stream, and
 * handshake bytes gather until a whole message can be handled. Reading and writing have a mutex
 * each, so one thread of each kind can run at once. The reading side takes writeMu_ while holding
 * readMu_ when it has to send an alert or answer a KeyUpdate; the opposite order must not be
 * introduced, or the two could deadlock.
 */
#include "platform/proxy/tls13/connection.h"

#include <algorithm>
#include <cstring>

#include "platform/proxy/tls13/alert.h"
#include "platform/proxy/tls13/messages.h"

namespace tessaline::proxy::tls13 {

// The level is 1 (warning) for close_notify and 2 (fatal) for the rest.
void sendAlert(recordWriter& out, uint8_t code) {
  const uint8_t level = code == static_cast<uint8_t>(alert::closeNotify) ? 1 : 2;
  const uint8_t body[2] = {level, code};
  (void)out.write(contentType::alert, body);
}

connection::connection(std::unique_ptr<channel> ch, std::string alpn, uint16_t suite)
    : ch_(std::move(ch)), alpn_(std::move(alpn)), suite_(suite) {}

base::Result<size_t> connection::read(std::span<uint8_t> buf) {
  std::lock_guard lock(readMu_);
  // Loops because a record may bring no data, as with a ticket or a KeyUpdate. Bytes in hand go
  // out before an end or a stored error is reported; the end reads as 0, and an error is returned
  // again on each later call.
  while (pos_ == data_.size()) {
    if (ended_) return size_t{0};
    if (readErr_) return readErr_;
    if (auto err = readRecord()) {
      readErr_ = err;
      return err;
    }
  }
  size_t n = take(buf);
  // Records the last read of the stream brought fill the rest without a
  // wait: a relay then passes them on in one write.
  while (n < buf.size() && !ended_ && !readErr_ && ch_->in.holdsRecord()) {
    // Safe to replace data_ here: n is still below buf.size(), so take() has emptied the record in
    // hand. With a buffer of 100 and records of 30 and 90 bytes, the read returns 30 + 70 and
    // leaves 20 for the next.
    if (auto err = readRecord()) {
      // Reported by the next read, after the bytes this one has.
      readErr_ = err;
      break;
    }
    n += take(buf.subspan(n));
  }
  return n;
}

size_t connection::take(std::span<uint8_t> buf) {
  const size_t n = std::min(buf.size(), data_.size() - pos_);
  // An empty span or vector may have a null pointer, which memcpy must not get even for zero
  // bytes.
  if (n > 0) std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

// Locks writeMu_, so it must not be called with that mutex held. Once the alert is out,
// writeClosed_ makes later writes and key updates fail.
base::Error connection::fail(base::Error err) {
  // Our own faults tell the peer; a peer's alert or a broken transport do not.
  const auto code = alertOf(err);
  if (!code) return err;
  std::lock_guard lock(writeMu_);
  if (!writeClosed_) sendAlert(ch_->out, static_cast<uint8_t>(*code));
  writeClosed_ = true;
  return err;
}

// Success does not mean data arrived; callers look at pos_ and ended_. It overwrites data_, so the
// previous record must be used up first.
base::Error connection::readRecord() {
  auto rec = ch_->in.read();
  if (!rec) return fail(rec.error());
  switch (rec->type) {
    case contentType::applicationData:
      data_ = std::move(rec->data);
      pos_ = 0;
      return {};
    case contentType::alert:
      if (rec->data.size() != 2)
        return fail(alertError(alert::decodeError, "tls: malformed alert"));
      if (rec->data[1] == static_cast<uint8_t>(alert::closeNotify)) {
        ended_ = true;
        return {};
      }
      return peerAlert(rec->data[1]);
    case contentType::handshake:
      // A handshake message may be split over several records, so bytes are appended until one is
      // complete.
      handshake_.insert(handshake_.end(), rec->data.begin(), rec->data.end());
      return postHandshake();
    default:
      return fail(alertError(alert::unexpectedMessage, "tls: unexpected record"));
  }
}

base::Error connection::postHandshake() {
  while (handshake_.size() >= 4) {
    // One type byte and a 24-bit length: 04 00 00 C8 announces 200 bytes, so the message is
    // complete at 204. The limit is checked before waiting for the body, which keeps a peer from
    // making the buffer grow without bound.
    const size_t len =
        static_cast<size_t>(handshake_[1] << 16 | handshake_[2] << 8 | handshake_[3]);
    if (len > maxHandshakeMessage)
      return fail(alertError(alert::decodeError, "tls: handshake message too long"));
    if (handshake_.size() < 4 + len) return {};
    const uint8_t type = handshake_[0];
    bytes body(handshake_.begin() + 4, handshake_.begin() + static_cast<ptrdiff_t>(4 + len));
    handshake_.erase(handshake_.begin(), handshake_.begin() + static_cast<ptrdiff_t>(4 + len));
    if (type == static_cast<uint8_t>(handshakeType::newSessionTicket)) continue;  // no resumption
    if (type != static_cast<uint8_t>(handshakeType::keyUpdate))
      return fail(alertError(alert::unexpectedMessage, "tls: unexpected post-handshake message"));
    if (body.size() != 1 || body[0] > 1)
      return fail(alertError(alert::decodeError, "tls: malformed KeyUpdate"));
    // New keys start with the next record, so nothing may follow in this one.
    if (!handshake_.empty())
      return fail(alertError(alert::unexpectedMessage, "tls: data after KeyUpdate in its record"));
    const recordKeys& old = *ch_->in.keys();
    // The next secret is computed from the old one before setKeys replaces the keys that old
    // refers to.
    ch_->in.setKeys(recordKeysOf(old.suite, nextTrafficSecret(old.suite.hash, old.secret)));
    ++readGeneration_;
    if (body[0] == 1) {
      std::lock_guard lock(writeMu_);
      if (writeClosed_) continue;
      // The answer does not ask for an update in return, or both sides would go on forever. Its
      // error is returned directly because fail() would lock writeMu_ a second time.
      if (auto err = sendKeyUpdate(false)) return err;
    }
  }
  return {};
}

// The caller holds writeMu_. The message itself goes out under the old keys, as the peer switches
// only after reading it; if the write fails, keys and counter stay as they were.
base::Error connection::sendKeyUpdate(bool requestPeer) {
  const uint8_t body[1] = {static_cast<uint8_t>(requestPeer ? 1 : 0)};
  if (auto err =
          ch_->out.write(contentType::handshake, handshakeMessage(handshakeType::keyUpdate, body)))
    return err;
  const recordKeys& old = *ch_->out.keys();
  ch_->out.setKeys(recordKeysOf(old.suite, nextTrafficSecret(old.suite.hash, old.secret)));
  ++writeGeneration_;
  return {};
}

base::Error connection::updateKeys(bool requestPeer) {
  std::lock_guard lock(writeMu_);
  if (writeClosed_) return base::newError("tls: the connection is closed for writing");
  return sendKeyUpdate(requestPeer);
}

base::Error connection::writeAll(std::span<const uint8_t> data) {
  std::lock_guard lock(writeMu_);
  if (writeClosed_) return base::newError("tls: the connection is closed for writing");
  return ch_->out.write(contentType::applicationData, data);
}

void connection::closeWrite() {
  std::lock_guard lock(writeMu_);
  if (writeClosed_) return;
  // Set under the lock before the alert, so no data can follow close_notify. Reading is not
  // affected.
  writeClosed_ = true;
  sendAlert(ch_->out, static_cast<uint8_t>(alert::closeNotify));
  ch_->stream->closeWrite();
}

// Takes no lock: a reader blocked on the transport holds readMu_, and waiting for it would defeat
// the abort.
void connection::abort() {
  ch_->stream->abort();
}

}  // namespace tessaline::proxy::tls13
