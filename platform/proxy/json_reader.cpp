/*
 * Reads members out of a parsed document by one pattern: at() finds the value or a shared null,
 * null leaves out as the caller preset it, and a value of the wrong kind becomes a fail() message
 * with the dotted path. So callers put the default in out before the call. object() is a separate
 * step, since the readers themselves do not notice members they were not asked for.
 */
#include "platform/proxy/json_reader.h"

#include <algorithm>
#include <cmath>

#include "base/format.h"

namespace tessaline::proxy::jr {

std::string member(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}

std::string element(const std::string& path, size_t index) {
  return path + "[" + std::to_string(index) + "]";
}

base::Error fail(const std::string& path, std::string_view what) {
  return base::errorf("%s: %s", path, what);
}

base::Error object(const json& j, const std::string& path,
                   std::initializer_list<std::string_view> allowed) {
  if (j.is_null()) return {};
  if (!j.is_object()) return fail(path.empty() ? "document" : path, "must be an object");
  for (const auto& [key, value] : j.items()) {
    if (std::find(allowed.begin(), allowed.end(), key) == allowed.end())
      return fail(member(path, key), "unknown member");
  }
  return {};
}

const json& at(const json& obj, std::string_view key) {
  // Static, so the reference returned stays valid after the call; one to a found member is valid
  // only as long as obj keeps that member.
  static const json null;
  if (!obj.is_object()) return null;
  auto it = obj.find(key);
  return it == obj.end() ? null : *it;
}

base::Error text(const json& obj, std::string_view key, const std::string& path, std::string& out) {
  const json& v = at(obj, key);
  if (v.is_null()) return {};
  if (!v.is_string()) return fail(member(path, key), "must be a text");
  out = v.get<std::string>();
  return {};
}

base::Error boolean(const json& obj, std::string_view key, const std::string& path, bool& out) {
  const json& v = at(obj, key);
  if (v.is_null()) return {};
  if (!v.is_boolean()) return fail(member(path, key), "must be true or false");
  out = v.get<bool>();
  return {};
}

base::Error integer(const json& obj, std::string_view key, const std::string& path, int64_t low,
                    int64_t high, int64_t& out) {
  const json& v = at(obj, key);
  if (v.is_null()) return {};
  std::string p = member(path, key);
  int64_t n = 0;
  if (v.is_number_float()) {
    // Converting a double beyond int64_t is undefined: clamp before, as for
    // the unsigned ones.
    double d = v.get<double>();
    if (d != std::floor(d)) return fail(p, "must be a whole number");
    // 2^63 is the first double too big for int64_t, as INT64_MAX itself has no exact double; 1e30
    // becomes INT64_MAX and is then refused by any lower high.
    n = d <= -0x1p63 ? INT64_MIN : d >= 0x1p63 ? INT64_MAX : static_cast<int64_t>(d);
  } else if (!v.is_number_integer()) {
    return fail(p, "must be a whole number");
  } else {
    // An unsigned value above INT64_MAX would wrap to a negative one: 18446744073709551615 would
    // read as -1 and could pass a range that includes it.
    n = v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(INT64_MAX) ? INT64_MAX
                                                                          : v.get<int64_t>();
  }
  if (n < low || n > high) return fail(p, base::sprintf("%d outside %d-%d", n, low, high));
  out = n;
  return {};
}

base::Error port(const json& obj, std::string_view key, const std::string& path, uint16_t& out) {
  // Seeded from out, so an absent member writes the caller's own value back, without a range
  // check.
  int64_t n = out;
  if (base::Error e = integer(obj, key, path, 1, 65535, n)) return e;
  out = static_cast<uint16_t>(n);
  return {};
}

base::Error texts(const json& obj, std::string_view key, const std::string& path,
                  std::vector<std::string>& out) {
  return list(obj, key, path, [&](const json& v, const std::string& p) -> base::Error {
    if (!v.is_string()) return fail(p, "must be a text");
    out.push_back(v.get<std::string>());
    return {};
  });
}

}  // namespace tessaline::proxy::jr
