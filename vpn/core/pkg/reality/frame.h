// The bridge's frames: a 2-byte big-endian length, then that many bytes of
// one datagram, nothing between frames and no other header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"

namespace tessaline::reality {

inline constexpr size_t maxFrameLength = 65535;

// One call of write puts all of data on the connection or fails.
class byteWriter {
 public:
  virtual ~byteWriter() = default;
  virtual base::Error write(std::span<const uint8_t> data) = 0;
};

// Returns what is there, at most buf.size() bytes; 0 at the end of the stream.
class byteReader {
 public:
  virtual ~byteReader() = default;
  virtual base::Result<size_t> read(std::span<uint8_t> buf) = 0;
};

const base::Error& errFrameTooLarge();       // "reality: frame too large"
const base::Error& errFrameExceedsBuffer();  // "reality: frame exceeds buffer"
const base::Error& errEndOfStream();         // "EOF": ended between frames
const base::Error& errUnexpectedEnd();       // "unexpected EOF": ended inside one

// The frame goes out in a single write, so a concurrent writer can never
// land between its length and its bytes.
base::Error writeFrame(byteWriter& w, std::span<const uint8_t> datagram);
// The datagram's length; 0 is an empty datagram.
base::Result<size_t> readFrame(byteReader& r, std::span<uint8_t> buf);

// Appends datagram to out as one frame, so that many frames can go out in
// one write; a datagram too large appends nothing.
base::Error appendFrame(std::vector<uint8_t>& out, std::span<const uint8_t> datagram);

// Frames read in large reads, each of which may bring many frames: a
// datagram costs no read of its own while earlier reads hold it.
class frameReader {
 public:
  // capacity: the bytes one read may bring; at least one largest frame.
  explicit frameReader(byteReader& r, size_t capacity = 256 * 1024);
  // The next datagram, read first when no whole frame is held. The view
  // lasts until a call of next that reads: those made while hasFrame() is
  // true leave every earlier view in place.
  base::Result<std::span<const uint8_t>> next();
  bool hasFrame() const;

 private:
  size_t heldFrame() const;  // the whole frame's length, 0 when none is held

  byteReader& r_;
  std::vector<uint8_t> buf_;
  size_t at_ = 0, end_ = 0;
};

}  // namespace tessaline::reality
