/*
 * XORs each packet with a 32-byte key hashed from the password and that packet's salt, which
 * travels in clear ahead of the payload. XOR undoes itself, so both directions share apply(). One
 * pair of methods returns new vectors; seal() and open() rewrite the caller's buffer.
 */
#include "platform/proxy/hysteria2/salamander.h"

#include <sodium.h>

#include <array>

namespace tessaline::proxy::hysteria2 {

base::Result<salamander> salamander::make(std::string password) {
  if (password.empty()) return base::newError("salamander: the password is empty");
  // sodium_init() returns 1 when already initialised, so repeated calls pass and just negatives
  // are errors.
  if (sodium_init() < 0) return base::newError("salamander: libsodium did not initialise");
  return salamander(std::move(password));
}

// Each output byte depends on the input byte at the same index, so out may be in itself, as seal()
// and open() rely on.
void salamander::apply(std::span<const uint8_t, salamanderSaltLength> salt,
                       std::span<const uint8_t> in, uint8_t* out) const {
  std::array<uint8_t, 32> key;
  crypto_generichash_state st;
  crypto_generichash_init(&st, nullptr, 0, key.size());
  crypto_generichash_update(&st, reinterpret_cast<const uint8_t*>(password_.data()),
                            password_.size());
  crypto_generichash_update(&st, salt.data(), salt.size());
  crypto_generichash_final(&st, key.data(), key.size());
  // Whole key lengths first: a fixed-length inner loop the compiler
  // vectorises, where an index modulo the key length would not be.
  size_t i = 0;
  for (; i + key.size() <= in.size(); i += key.size())
    for (size_t k = 0; k < key.size(); ++k) out[i + k] = in[i + k] ^ key[k];
  // The tail restarts at key[0]: of 70 bytes, the loop above covers 64 and this one the last 6.
  for (size_t k = 0; i < in.size(); ++i, ++k) out[i] = in[i] ^ key[k];
}

std::vector<uint8_t> salamander::obfuscateWithSalt(
    std::span<const uint8_t> packet, std::span<const uint8_t, salamanderSaltLength> salt) const {
  std::vector<uint8_t> out(salamanderSaltLength + packet.size());
  std::copy(salt.begin(), salt.end(), out.begin());
  apply(salt, packet, out.data() + salamanderSaltLength);
  return out;
}

std::vector<uint8_t> salamander::obfuscate(std::span<const uint8_t> packet) const {
  std::array<uint8_t, salamanderSaltLength> salt;
  randombytes_buf(salt.data(), salt.size());
  return obfuscateWithSalt(packet, salt);
}

std::optional<std::vector<uint8_t>> salamander::deobfuscate(std::span<const uint8_t> packet) const {
  // A packet holding nothing beyond the salt is refused too; a wrong password goes unnoticed here
  // and yields noise.
  if (packet.size() <= salamanderSaltLength) return std::nullopt;
  std::span<const uint8_t, salamanderSaltLength> salt(packet.data(), salamanderSaltLength);
  std::vector<uint8_t> out(packet.size() - salamanderSaltLength);
  apply(salt, packet.subspan(salamanderSaltLength), out.data());
  return out;
}

// The caller leaves the salt's room at the front, with the payload already behind it; wire must be
// at least that long.
void salamander::seal(std::span<uint8_t> wire) const {
  std::span<uint8_t, salamanderSaltLength> salt(wire.data(), salamanderSaltLength);
  randombytes_buf(salt.data(), salt.size());
  auto packet = wire.subspan(salamanderSaltLength);
  apply(salt, packet, packet.data());
}

// The result points into wire and lives no longer than its buffer; empty means too short.
std::span<uint8_t> salamander::open(std::span<uint8_t> wire) const {
  if (wire.size() <= salamanderSaltLength) return {};
  std::span<const uint8_t, salamanderSaltLength> salt(wire.data(), salamanderSaltLength);
  auto packet = wire.subspan(salamanderSaltLength);
  apply(salt, packet, packet.data());
  return packet;
}

}  // namespace tessaline::proxy::hysteria2
