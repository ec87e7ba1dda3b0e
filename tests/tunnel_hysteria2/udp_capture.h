// tcpdump on one link of a namespace writing each packet to a file as it
// comes, and the UDP payloads read back from that file once it stopped.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "testbed/topology/child_process.h"

namespace hy2test {

class udpCapture {
 public:
  // Returns once tcpdump says it captures.
  static base::Result<std::unique_ptr<udpCapture>> start(const std::string& netns,
                                                         const std::string& link,
                                                         const std::string& filter,
                                                         const std::string& file);
  ~udpCapture();
  // Stops tcpdump; the payload of every UDP packet it wrote, in order.
  base::Result<std::vector<std::vector<uint8_t>>> finish();
  // What tcpdump said, all of it once finished.
  const std::string& output() const { return said_; }

 private:
  udpCapture() = default;
  std::optional<tessaline::testbed::ChildProcess> child_;
  std::string file_;
  int err_ = -1;
  std::string said_;
};

// A QUIC version 1 long header: the form and fixed bits, then the version.
bool quicV1LongHeader(std::span<const uint8_t> udpPayload);

}  // namespace hy2test
