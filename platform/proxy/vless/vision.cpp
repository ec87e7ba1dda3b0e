/*
 * Frames the start of a stream in padded blocks and takes such frames apart again. VisionPadder
 * decides at the first non-empty write whether the inner traffic is TLS, pads until it has sent an
 * end block, and then passes data through as it is. VisionUnpadder is a state machine that accepts
 * input cut at any point: start matches the user's UUID, then header, content and padding repeat
 * until an end block switches to raw. Both keep state between calls, so one object serves one
 * direction of one connection, in stream order, with finish called at the end of input.
 */
#include "platform/proxy/vless/vision.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include "base/format.h"

namespace tessaline::proxy::vless {
namespace {

// Blocks stay within what common receivers buffer at once.
constexpr size_t kMaxContent = 4096;
// With the 16-byte UUID and the 5-byte header in front, a block is at most 8192 bytes.
constexpr size_t kMaxBlock = 8171;
// TLS handshakes get their short first records padded past these lengths.
constexpr size_t kLongPaddingFloor = 900;
constexpr size_t kLongPaddingSpread = 500;
constexpr size_t kShortPaddingSpread = 256;
// Writes padded at most before the padding ends in any case.
constexpr int kMaxPaddedPackets = 8;

bool startsTlsHandshake(std::span<const uint8_t> d) {
  // Record type 22 (handshake) and major version 3.
  return d.size() >= 3 && d[0] == 0x16 && d[1] == 0x03 && d[2] <= 0x04;
}

bool holdsTlsApplicationData(std::span<const uint8_t> d) {
  const uint8_t record[3] = {0x17, 0x03, 0x03};
  // Searched at any offset, since a write can hold several records. A chance match merely ends the
  // padding early.
  return std::search(d.begin(), d.end(), std::begin(record), std::end(record)) != d.end();
}

}  // namespace

RandomFill systemRandom() {
  return [](std::span<uint8_t> out) {
    // A failing generator ends the process instead of leaving the buffer unfilled.
    if (!out.empty() && RAND_bytes(out.data(), int(out.size())) != 1) std::abort();
  };
}

void appendVisionBlock(std::vector<uint8_t>& out, const Uuid* uuid, uint8_t command,
                       std::span<const uint8_t> content, std::span<const uint8_t> padding) {
  if (uuid) out.insert(out.end(), uuid->begin(), uuid->end());
  // Both lengths are 16-bit big-endian, so content and padding must each stay below 65536 bytes.
  // 300 bytes of content are announced as 0x01 0x2c.
  out.push_back(command);
  out.push_back(uint8_t(content.size() >> 8));
  out.push_back(uint8_t(content.size()));
  out.push_back(uint8_t(padding.size() >> 8));
  out.push_back(uint8_t(padding.size()));
  out.insert(out.end(), content.begin(), content.end());
  out.insert(out.end(), padding.begin(), padding.end());
}

VisionPadder::VisionPadder(const Uuid& user, RandomFill random)
    : user_(user), random_(std::move(random)) {}

uint16_t VisionPadder::paddingLength(size_t content) {
  uint8_t r[2];
  random_(r);
  size_t spin = size_t(r[0] << 8 | r[1]);
  // A 517-byte write in a TLS handshake gets 383 to 882 bytes of padding, 900 to 1399 in all.
  // Content of 900 bytes or more, or traffic that is not TLS, gets 0 to 255.
  size_t pad = state_ == State::tls && content < kLongPaddingFloor
                   ? kLongPaddingFloor - content + spin % kLongPaddingSpread
                   : spin % kShortPaddingSpread;
  return uint16_t(std::min(pad, kMaxBlock - content));
}

void VisionPadder::appendBlocks(std::vector<uint8_t>& out, std::span<const uint8_t> data,
                                bool last) {
  do {
    // 10000 bytes become blocks of 4096, 4096 and 1808; just the last can carry kVisionEnd, and
    // just the first block of the stream carries the UUID.
    auto chunk = data.first(std::min(data.size(), kMaxContent));
    data = data.subspan(chunk.size());
    std::vector<uint8_t> pad(paddingLength(chunk.size()));
    random_(pad);
    uint8_t command = last && data.empty() ? kVisionEnd : kVisionContinue;
    appendVisionBlock(out, uuidSent_ ? nullptr : &user_, command, chunk, pad);
    uuidSent_ = true;
  } while (!data.empty());
}

std::vector<uint8_t> VisionPadder::wrap(std::span<const uint8_t> data) {
  // An empty write leaves the state alone, so it does not settle whether the traffic is TLS.
  if (state_ == State::done || data.empty()) return {data.begin(), data.end()};
  if (state_ == State::first) state_ = startsTlsHandshake(data) ? State::tls : State::done;
  // Plain inner traffic is known at its first write: one padded write ends
  // the padding. TLS is padded until its application data shows.
  bool last =
      state_ == State::done || holdsTlsApplicationData(data) || ++packets_ >= kMaxPaddedPackets;
  std::vector<uint8_t> out;
  appendBlocks(out, data, last);
  if (last) state_ = State::done;
  return out;
}

base::Error VisionUnpadder::endBlock() {
  switch (command_) {
    case kVisionContinue:
      state_ = State::header;
      return {};
    case kVisionEnd:
      state_ = State::raw;
      return {};
  }
  return base::errorf("vision: unknown command %d", int(command_));
}

base::Error VisionUnpadder::feed(std::span<const uint8_t> in, std::vector<uint8_t>& out) {
  while (!in.empty()) {
    switch (state_) {
      case State::raw:
        out.insert(out.end(), in.begin(), in.end());
        return {};
      case State::start: {
        size_t n = std::min(in.size(), user_.size() - held_.size());
        held_.insert(held_.end(), in.begin(), in.begin() + n);
        in = in.subspan(n);
        // The prefix is tested on each call, so plain data is released at the first mismatch
        // instead of waiting for 16 bytes.
        if (!std::equal(held_.begin(), held_.end(), user_.begin())) {
          state_ = State::raw;
          out.insert(out.end(), held_.begin(), held_.end());
          held_.clear();
        } else if (held_.size() == user_.size()) {
          state_ = State::header;
          held_.clear();
        }
        break;
      }
      case State::header: {
        // The header may arrive in pieces; held_ keeps them until all 5 bytes are there.
        size_t n = std::min(in.size(), size_t(5) - held_.size());
        held_.insert(held_.end(), in.begin(), in.begin() + n);
        in = in.subspan(n);
        if (held_.size() < 5) break;
        command_ = held_[0];
        content_ = size_t(held_[1] << 8 | held_[2]);
        padding_ = size_t(held_[3] << 8 | held_[4]);
        held_.clear();
        // Refused at its header, so none of its content is passed on.
        if (command_ == kVisionDirect)
          return base::newError("vision: direct copy (command 2) is not supported");
        if (command_ > kVisionDirect)
          return base::errorf("vision: unknown command %d", int(command_));
        state_ = State::content;
        break;
      }
      case State::content: {
        size_t n = std::min(in.size(), content_);
        out.insert(out.end(), in.begin(), in.begin() + n);
        in = in.subspan(n);
        content_ -= n;
        if (content_ == 0) state_ = State::padding;
        break;
      }
      case State::padding: {
        size_t n = std::min(in.size(), padding_);
        in = in.subspan(n);
        padding_ -= n;
        if (padding_ == 0)
          if (base::Error e = endBlock()) return e;
        break;
      }
    }
    // A block with no content and no padding ends as soon as its header does.
    if (state_ == State::content && content_ == 0) state_ = State::padding;
    // Runs even when the input is used up: otherwise a block without padding would stay open and
    // finish would report a cut stream.
    if (state_ == State::padding && padding_ == 0)
      if (base::Error e = endBlock()) return e;
  }
  return {};
}

base::Error VisionUnpadder::finish(std::vector<uint8_t>& out) {
  switch (state_) {
    case State::raw:
      return {};
    case State::start:
      // Fewer bytes than a UUID, all of them its prefix: plain data after all.
      out.insert(out.end(), held_.begin(), held_.end());
      held_.clear();
      state_ = State::raw;
      return {};
    case State::header:
      // A stream may end between two blocks, even if no end block came.
      if (held_.empty()) return {};
      break;
    default:
      break;
  }
  return base::newError("vision: stream ended inside a padded block");
}

}  // namespace tessaline::proxy::vless
