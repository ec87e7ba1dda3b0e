// Decoding of the account service's JSON records with Go's rules: an absent
// key or null keeps the zero value, unknown keys are ignored, a value of the
// wrong type fails, and a key matches exactly or else without regard to case.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace tessaline {

enum class jsonTrailing { allowed, refused };

// Each byte that starts no valid UTF-8 sequence becomes U+FFFD, as Go's
// decoder reads such bytes in a JSON text.
std::string replaceInvalidUTF8(std::string_view text);

// Parses a JSON document; with trailing allowed only the first value counts
// (text after it is not looked at), otherwise nothing but blanks may follow.
// Bytes that are not UTF-8 are read as replaceInvalidUTF8 does.
base::Result<nlohmann::json> parseJSONDocument(std::string_view text, jsonTrailing trailing);

// Reads the members of one object; the first failure sticks and later
// reads do nothing. A null document reads as an empty object.
class jsonFields {
 public:
  // Lenient reading skips a member of the wrong type instead of failing, as
  // Go's decoder fills the other fields of a record around a type mismatch.
  explicit jsonFields(const nlohmann::json& doc, std::string_view what, bool lenient = false);

  void text(std::string_view key, std::string& out);
  void integer(std::string_view key, int64_t& out);
  void flag(std::string_view key, bool& out);
  void texts(std::string_view key, std::vector<std::string>& out);
  // By the type of out, for records whose members are visited generically.
  void field(std::string_view key, std::string& out) { text(key, out); }
  void field(std::string_view key, int64_t& out) { integer(key, out); }
  void field(std::string_view key, std::vector<std::string>& out) { texts(key, out); }
  // The member itself when present and not null.
  const nlohmann::json* member(std::string_view key);

  void fail(base::Error err);
  const base::Error& error() const { return err_; }

 private:
  const nlohmann::json* doc_;
  std::string what_;
  bool lenient_;
  base::Error err_;
};

}  // namespace tessaline
