// Salamander obfuscation of UDP packets: an 8-byte random salt, then the
// packet XOR a key stream that repeats BLAKE2b-256(password || salt).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace tessaline::proxy::hysteria2 {

inline constexpr size_t salamanderSaltLength = 8;

class salamander {
 public:
  // The password must not be empty.
  static base::Result<salamander> make(std::string password);

  // A fresh random salt each call.
  std::vector<uint8_t> obfuscate(std::span<const uint8_t> packet) const;
  std::vector<uint8_t> obfuscateWithSalt(std::span<const uint8_t> packet,
                                         std::span<const uint8_t, salamanderSaltLength> salt) const;
  // Packets no longer than the salt are not ours: nullopt.
  std::optional<std::vector<uint8_t>> deobfuscate(std::span<const uint8_t> packet) const;
  // The same without a copy, for the packet path. seal: wire is
  // salamanderSaltLength bytes of room, then the packet; a fresh salt goes
  // into the room. open: the packet inside wire, empty when wire is no
  // longer than the salt.
  void seal(std::span<uint8_t> wire) const;
  std::span<uint8_t> open(std::span<uint8_t> wire) const;

 private:
  explicit salamander(std::string password) : password_(std::move(password)) {}
  void apply(std::span<const uint8_t, salamanderSaltLength> salt, std::span<const uint8_t> in,
             uint8_t* out) const;
  std::string password_;
};

}  // namespace tessaline::proxy::hysteria2
