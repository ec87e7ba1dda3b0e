/*
 * Converts user ids between 16 bytes and their 36-character text, refusing text with a dash out of
 * place.
 */
#include "platform/proxy/vless/uuid.h"

#include <algorithm>

#include "base/format.h"
#include "base/hex.h"

namespace tessaline::proxy::vless {
namespace {

constexpr size_t kDashes[] = {8, 13, 18, 23};

bool isDash(size_t i) {
  for (size_t d : kDashes)
    if (i == d) return true;
  return false;
}

}  // namespace

base::Result<Uuid> parseUuid(std::string_view text) {
  auto bad = [&] { return base::errorf("%q is not a UUID in its standard text form", text); };
  if (text.size() != 36) return bad();
  std::string digits;
  for (size_t i = 0; i < text.size(); ++i) {
    // Refuses both a missing dash and an extra one, so 32 characters reach hexDecode and its 16
    // bytes fill id exactly.
    if (isDash(i) != (text[i] == '-')) return bad();
    if (!isDash(i)) digits += text[i];
  }
  auto bytes = base::hexDecode(digits);
  if (!bytes) return bad();
  Uuid id{};
  std::copy(bytes->begin(), bytes->end(), id.begin());
  return id;
}

std::string uuidText(const Uuid& id) {
  std::string hex = base::hexEncode(id);
  std::string out;
  for (size_t i = 0; i < hex.size(); ++i) {
    // Counted in hex digits, without the dashes already written, so 12 here is position 13 in the
    // text.
    if (i == 8 || i == 12 || i == 16 || i == 20) out += '-';
    out += hex[i];
  }
  return out;
}

}  // namespace tessaline::proxy::vless
