// The AmneziaWG obfuscation parameters as the server hands them out: one
// record for the server record and the device text.
#pragma once

#include <cstdint>
#include <string>

namespace tessaline {

struct amneziaWGParams {
  int64_t JunkCount = 0;  // "amneziawg_jc"
  int64_t JunkMin = 0;    // "amneziawg_jmin"
  int64_t JunkMax = 0;    // "amneziawg_jmax"
  int64_t S1 = 0;         // "amneziawg_s1"
  int64_t S2 = 0;         // "amneziawg_s2"
  int64_t S3 = 0;         // "amneziawg_s3"
  int64_t S4 = 0;         // "amneziawg_s4"
  std::string H1;         // "amneziawg_h1"
  std::string H2;         // "amneziawg_h2"
  std::string H3;         // "amneziawg_h3"
  std::string H4;         // "amneziawg_h4"
  std::string I1;         // "amneziawg_i1"
  std::string I2;         // "amneziawg_i2"
  std::string I3;         // "amneziawg_i3"
  std::string I4;         // "amneziawg_i4"
  std::string I5;         // "amneziawg_i5"

  bool operator==(const amneziaWGParams&) const = default;
};

}  // namespace tessaline
