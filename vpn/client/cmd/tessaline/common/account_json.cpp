#include "vpn/client/cmd/tessaline/common/account_json.h"

#include <limits>
#include <sstream>

#include "base/format.h"
#include "base/strings.h"
#include "base/utf16.h"

namespace tessaline {

namespace {

const char* typeName(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::object:
      return "object";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::boolean:
      return "bool";
    default:
      return "number";
  }
}

// Offset of the first byte that starts no valid UTF-8 sequence; npos when
// the text is valid.
size_t firstInvalidUTF8(std::string_view text) {
  char32_t cp = 0;
  for (size_t i = 0; i < text.size();) {
    size_t n = base::decodeUtf8(text, i, cp);
    if (n == 0) return i;
    i += n;
  }
  return std::string_view::npos;
}

}  // namespace

std::string replaceInvalidUTF8(std::string_view text) {
  size_t i = firstInvalidUTF8(text);
  if (i == std::string_view::npos) return std::string(text);
  std::string out(text.substr(0, i));
  char32_t cp = 0;
  while (i < text.size()) {
    size_t n = base::decodeUtf8(text, i, cp);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

base::Result<nlohmann::json> parseJSONDocument(std::string_view raw, jsonTrailing trailing) {
  // One stray byte must not cost the whole answer its meaning.
  std::string repaired;
  std::string_view text = raw;
  if (firstInvalidUTF8(raw) != std::string_view::npos) {
    repaired = replaceInvalidUTF8(raw);
    text = repaired;
  }
  try {
    if (trailing == jsonTrailing::refused) {
      return nlohmann::json::parse(text.begin(), text.end());
    }
    std::istringstream in{std::string(text)};
    nlohmann::json doc;
    in >> doc;
    return doc;
  } catch (const nlohmann::json::exception& e) {
    return base::errorf("invalid JSON: %s", e.what());
  }
}

jsonFields::jsonFields(const nlohmann::json& doc, std::string_view what, bool lenient)
    : doc_(&doc), what_(what), lenient_(lenient) {
  if (!doc.is_null() && !doc.is_object()) {
    err_ = base::errorf("%s: want object, got %s", what_, typeName(doc));
  }
}

const nlohmann::json* jsonFields::member(std::string_view key) {
  if (err_ || !doc_->is_object()) return nullptr;
  const nlohmann::json* found = nullptr;
  if (auto it = doc_->find(std::string(key)); it != doc_->end()) {
    found = &*it;
  } else {
    for (auto it = doc_->begin(); it != doc_->end(); ++it) {
      if (base::equalFoldASCII(it.key(), key)) {
        found = &*it;
        break;
      }
    }
  }
  if (found && found->is_null()) return nullptr;
  return found;
}

void jsonFields::fail(base::Error err) {
  if (lenient_) return;
  if (!err_) err_ = std::move(err);
}

void jsonFields::text(std::string_view key, std::string& out) {
  const nlohmann::json* v = member(key);
  if (!v) return;
  if (!v->is_string()) {
    return fail(base::errorf("%s: field %q: want string, got %s", what_, key, typeName(*v)));
  }
  out = v->get<std::string>();
}

void jsonFields::integer(std::string_view key, int64_t& out) {
  const nlohmann::json* v = member(key);
  if (!v) return;
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return fail(base::errorf("%s: field %q: number out of range", what_, key));
    }
    out = static_cast<int64_t>(u);
  } else if (v->is_number_integer()) {
    out = v->get<int64_t>();
  } else {
    return fail(base::errorf("%s: field %q: want integer, got %s", what_, key, typeName(*v)));
  }
}

void jsonFields::flag(std::string_view key, bool& out) {
  const nlohmann::json* v = member(key);
  if (!v) return;
  if (!v->is_boolean()) {
    return fail(base::errorf("%s: field %q: want bool, got %s", what_, key, typeName(*v)));
  }
  out = v->get<bool>();
}

void jsonFields::texts(std::string_view key, std::vector<std::string>& out) {
  const nlohmann::json* v = member(key);
  if (!v) return;
  if (!v->is_array()) {
    return fail(base::errorf("%s: field %q: want array, got %s", what_, key, typeName(*v)));
  }
  std::vector<std::string> list;
  for (const auto& e : *v) {
    if (e.is_null()) {
      list.emplace_back();
    } else if (e.is_string()) {
      list.push_back(e.get<std::string>());
    } else {
      return fail(
          base::errorf("%s: field %q: want string element, got %s", what_, key, typeName(e)));
    }
  }
  out = std::move(list);
}

}  // namespace tessaline
