// Vision, the "xtls-rprx-vision" flow: the first writes of each direction go
// out as padded blocks so their lengths say little about the traffic inside.
// A block is command (0 continue, 1 end, 2 direct), content length and
// padding length (2 bytes each, big-endian), content, padding; the first
// block of a direction starts with the user's UUID. After a block with
// command 1 the bytes flow unpadded. Command 2 hands the connection to the
// inner TLS, which this engine does not do, so it is a protocol error here.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "base/error.h"
#include "platform/proxy/vless/uuid.h"

namespace tessaline::proxy::vless {

inline constexpr uint8_t kVisionContinue = 0;
inline constexpr uint8_t kVisionEnd = 1;
inline constexpr uint8_t kVisionDirect = 2;

// Fills the span with random bytes.
using RandomFill = std::function<void(std::span<uint8_t>)>;
RandomFill systemRandom();

// Appends one block (with the UUID before it when uuid is set).
void appendVisionBlock(std::vector<uint8_t>& out, const Uuid* uuid, uint8_t command,
                       std::span<const uint8_t> content, std::span<const uint8_t> padding);

// The sending half: what goes on the wire for each write.
class VisionPadder {
 public:
  VisionPadder(const Uuid& user, RandomFill random);
  std::vector<uint8_t> wrap(std::span<const uint8_t> data);
  bool padding() const { return state_ != State::done; }

 private:
  enum class State { first, tls, done };
  void appendBlocks(std::vector<uint8_t>& out, std::span<const uint8_t> data, bool last);
  uint16_t paddingLength(size_t content);

  Uuid user_;
  RandomFill random_;
  State state_ = State::first;
  bool uuidSent_ = false;
  int packets_ = 0;
};

// The receiving half, fed the bytes as they arrive: data that does not start
// with the UUID is passed on unchanged.
class VisionUnpadder {
 public:
  explicit VisionUnpadder(const Uuid& user) : user_(user) {}
  base::Error feed(std::span<const uint8_t> in, std::vector<uint8_t>& out);
  // At the end of the stream: an error when it ended inside a block.
  base::Error finish(std::vector<uint8_t>& out);
  // Past the blocks: every byte from now on passes unchanged.
  bool passesThrough() const { return state_ == State::raw; }

 private:
  enum class State { start, header, content, padding, raw };
  base::Error endBlock();

  Uuid user_;
  State state_ = State::start;
  std::vector<uint8_t> held_;  // UUID prefix or block header seen so far
  uint8_t command_ = 0;
  size_t content_ = 0, padding_ = 0;
};

}  // namespace tessaline::proxy::vless
