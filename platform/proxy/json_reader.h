// Strict reading of JSON members: null counts as absent, a wrong type or an
// unknown member is an error that names the member's path.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace tessaline::proxy::jr {

using json = nlohmann::json;

std::string member(const std::string& path, std::string_view key);
std::string element(const std::string& path, size_t index);
base::Error fail(const std::string& path, std::string_view what);

// j must be an object (or null) with no members but those allowed.
base::Error object(const json& j, const std::string& path,
                   std::initializer_list<std::string_view> allowed);
// The member, or a null value when absent.
const json& at(const json& obj, std::string_view key);

base::Error text(const json& obj, std::string_view key, const std::string& path, std::string& out);
base::Error boolean(const json& obj, std::string_view key, const std::string& path, bool& out);
base::Error integer(const json& obj, std::string_view key, const std::string& path, int64_t low,
                    int64_t high, int64_t& out);
base::Error port(const json& obj, std::string_view key, const std::string& path, uint16_t& out);
base::Error texts(const json& obj, std::string_view key, const std::string& path,
                  std::vector<std::string>& out);
// A list member: each element is handed to each() with its path.
template <class F>
base::Error list(const json& obj, std::string_view key, const std::string& path, F each) {
  const json& v = at(obj, key);
  std::string p = member(path, key);
  if (v.is_null()) return {};
  if (!v.is_array()) return fail(p, "must be a list");
  for (size_t i = 0; i < v.size(); ++i) {
    if (base::Error e = each(v[i], element(p, i))) return e;
  }
  return {};
}

}  // namespace tessaline::proxy::jr
