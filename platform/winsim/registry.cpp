// The registry of the simulated host, kept in the state store: one document
// per hive ("registry-hklm", "registry-hkcu-<user>"), so every process of the
// host sees the same keys. A key is {"name", "values": [...], "keys": {...}}
// with subkeys under their case-folded names and values in the order set.
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/hex.h"
#include "base/utf16.h"
#include "base/winpath.h"
#include "platform/win/fileapi.h"
#include "platform/win/winreg.h"
#include "platform/winsim/crash_points.h"
#include "platform/winsim/handle_table.h"
#include "platform/winsim/net_internal.h"
#include "platform/winsim/process_identity.h"
#include "platform/winsim/registry_admin.h"
#include "platform/winsim/sim_user.h"
#include "platform/winsim/state_store.h"

namespace winsim {
namespace {

using json = nlohmann::json;
using win::DWORD;
using win::LSTATUS;
using win::REGSAM;

constexpr REGSAM kDelete = 0x00010000;
constexpr REGSAM kWriteDac = 0x00040000;
constexpr REGSAM kWriteOwner = 0x00080000;
constexpr REGSAM kGenericAll = 0x10000000;
constexpr REGSAM kGenericWrite = 0x40000000;
constexpr REGSAM kGenericRead = 0x80000000;

REGSAM mapGenericKeyAccess(REGSAM sam) {
  if (sam & kGenericRead) sam |= win::KEY_READ;
  if (sam & kGenericWrite) sam |= win::KEY_WRITE;
  if (sam & kGenericAll) sam |= win::KEY_ALL_ACCESS;
  return sam;
}

bool writeIntent(REGSAM sam) {
  return sam & (win::KEY_SET_VALUE | win::KEY_CREATE_SUB_KEY | win::KEY_CREATE_LINK | kDelete |
                kWriteDac | kWriteOwner);
}

// The machine hive is the administrators' to change.
bool mayWriteMachine() {
  return currentProcessElevated() || currentProcessSystem();
}

std::string fold(std::string_view s) {
  return base::winpath::toLower(s);
}

std::vector<std::string> splitPath(std::string_view path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('\\', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) parts.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

std::string narrow(const win::WCHAR* s) {
  return s ? base::fromUtf16(s) : std::string();
}

// Node access. Nodes come from our own documents; a damaged one reads as empty.
const json* findChild(const json& node, const std::string& name) {
  auto keys = node.find("keys");
  if (keys == node.end() || !keys->is_object()) return nullptr;
  auto it = keys->find(fold(name));
  return it == keys->end() || !it->is_object() ? nullptr : &*it;
}

const json* findKey(const json& root, const std::vector<std::string>& parts) {
  const json* node = &root;
  for (const auto& p : parts) {
    node = findChild(*node, p);
    if (!node) return nullptr;
  }
  return node;
}

json* findKey(json& root, const std::vector<std::string>& parts) {
  return const_cast<json*>(findKey(static_cast<const json&>(root), parts));
}

json& ensureKey(json& root, const std::vector<std::string>& parts, bool& created) {
  created = false;
  json* node = &root;
  for (const auto& p : parts) {
    json& keys = (*node)["keys"];
    if (!keys.is_object()) keys = json::object();
    std::string f = fold(p);
    if (!keys.contains(f) || !keys[f].is_object()) {
      keys[f] = json{{"name", p}, {"values", json::array()}, {"keys", json::object()}};
      created = true;
    }
    node = &keys[f];
  }
  return *node;
}

const json* findValue(const json& key, const std::string& name) {
  auto values = key.find("values");
  if (values == key.end() || !values->is_array()) return nullptr;
  std::string f = fold(name);
  for (const auto& v : *values) {
    if (v.is_object() && fold(v.value("name", "")) == f) return &v;
  }
  return nullptr;
}

RegistryValue valueOf(const json& v) {
  RegistryValue out;
  out.type = v.value("type", win::REG_NONE);
  auto data = base::hexDecode(v.value("data", ""));
  if (data) out.data = std::move(*data);  // damaged data reads as empty
  return out;
}

void setValue(json& key, const std::string& name, const RegistryValue& value) {
  json& values = key["values"];
  if (!values.is_array()) values = json::array();
  std::string f = fold(name);
  for (auto& v : values) {
    if (v.is_object() && fold(v.value("name", "")) == f) {
      v["type"] = value.type;
      v["data"] = base::hexEncode(value.data);
      return;
    }
  }
  values.push_back(
      json{{"name", name}, {"type", value.type}, {"data", base::hexEncode(value.data)}});
}

bool eraseValue(json& key, const std::string& name) {
  auto values = key.find("values");
  if (values == key.end() || !values->is_array()) return false;
  std::string f = fold(name);
  for (auto it = values->begin(); it != values->end(); ++it) {
    if (it->is_object() && fold(it->value("name", "")) == f) {
      values->erase(it);
      return true;
    }
  }
  return false;
}

bool hasSubkeys(const json& key) {
  auto keys = key.find("keys");
  return keys != key.end() && keys->is_object() && !keys->empty();
}

// Hive documents.
base::Result<std::string> hiveDocument(bool machine) {
  if (machine) return std::string("registry-hklm");
  auto user = simUserKey();
  if (!user) return user.error();
  bool plain = true;
  for (char c : *user) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) plain = false;
  }
  if (plain) return "registry-hkcu-" + *user;
  // Names with '.' or '_' would not make document names; hash them instead.
  uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (char c : *user) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  return base::sprintf("registry-hkcu-_%016x", h);
}

struct KeyRef {
  bool machine = false;
  bool predefined = false;
  std::string doc;
  std::vector<std::string> parts;
  REGSAM access = 0;
};

class RegistryKey final : public KernelObject {
 public:
  explicit RegistryKey(KeyRef ref) : ref(std::move(ref)) {}
  const char* kind() const override { return "registry key"; }
  KeyRef ref;
};

LSTATUS resolve(win::HKEY key, KeyRef& out) {
  if (key == win::HKEY_LOCAL_MACHINE || key == win::HKEY_CURRENT_USER) {
    out = KeyRef{};
    out.machine = key == win::HKEY_LOCAL_MACHINE;
    out.predefined = true;
    out.access = win::KEY_ALL_ACCESS | win::KEY_WOW64_64KEY;
    auto doc = hiveDocument(out.machine);
    if (!doc) return static_cast<LSTATUS>(win::ERROR_ACCESS_DENIED);
    out.doc = *doc;
    return win::ERROR_SUCCESS;
  }
  auto obj = lookupHandleAs<RegistryKey>(key);
  if (!obj) return static_cast<LSTATUS>(win::ERROR_INVALID_HANDLE);
  out = obj->ref;
  return win::ERROR_SUCCESS;
}

LSTATUS statusOf(const base::Error& err) {
  if (!err) return win::ERROR_SUCCESS;
  auto code = base::winErrorCode(err);
  return static_cast<LSTATUS>(code ? *code : win::ERROR_GEN_FAILURE);
}

// The key a reference names within its document, or the code to report: a
// handle whose key has gone reports ERROR_KEY_DELETED.
LSTATUS readKey(const KeyRef& ref, json& doc, const json*& key) {
  auto state = readState(ref.doc);
  if (!state) return static_cast<LSTATUS>(win::ERROR_GEN_FAILURE);
  doc = std::move(*state);
  key = findKey(doc, ref.parts);
  if (!key) return static_cast<LSTATUS>(win::ERROR_KEY_DELETED);
  return win::ERROR_SUCCESS;
}

// The key behind an open handle, read for a call that needs access.
LSTATUS readOpenKey(win::HKEY handle, REGSAM access, json& doc, const json*& key) {
  KeyRef ref;
  if (LSTATUS s = resolve(handle, ref)) return s;
  if (!(ref.access & access)) return static_cast<LSTATUS>(win::ERROR_ACCESS_DENIED);
  return readKey(ref, doc, key);
}

// Runs change on the key of ref within its document, under the host lock.
LSTATUS changeKey(const KeyRef& ref, const std::function<LSTATUS(json& key)>& change) {
  LSTATUS status = win::ERROR_SUCCESS;
  base::Error err = updateState(ref.doc, [&](json& doc) -> base::Error {
    json* key = findKey(doc, ref.parts);
    status = key ? change(*key) : static_cast<LSTATUS>(win::ERROR_KEY_DELETED);
    return status == win::ERROR_SUCCESS ? base::Error() : base::winError(status);
  });
  if (status != win::ERROR_SUCCESS) return status;
  return statusOf(err);
}

// Copies bytes out under the Windows size protocol.
LSTATUS copyOut(const std::vector<uint8_t>& bytes, win::BYTE* data, DWORD* size) {
  DWORD need = static_cast<DWORD>(bytes.size());
  if (!size) return data ? static_cast<LSTATUS>(win::ERROR_INVALID_PARAMETER) : 0;
  if (!data) {
    *size = need;
    return win::ERROR_SUCCESS;
  }
  if (*size < need) {
    *size = need;
    return static_cast<LSTATUS>(win::ERROR_MORE_DATA);
  }
  if (need) std::memcpy(data, bytes.data(), need);
  *size = need;
  return win::ERROR_SUCCESS;
}

// A name into a caller's buffer of capacity characters (NUL included).
LSTATUS copyName(const std::string& name, win::WCHAR* out, DWORD* length) {
  if (!out || !length) return static_cast<LSTATUS>(win::ERROR_INVALID_PARAMETER);
  auto w = base::toUtf16(name);
  std::u16string text = w ? *w : std::u16string();
  if (*length < text.size() + 1) return static_cast<LSTATUS>(win::ERROR_MORE_DATA);
  std::memcpy(out, text.data(), text.size() * sizeof(win::WCHAR));
  out[text.size()] = 0;
  *length = static_cast<DWORD>(text.size());
  return win::ERROR_SUCCESS;
}

std::vector<uint8_t> utf16Bytes(std::u16string_view s, bool terminate) {
  std::vector<uint8_t> out;
  for (char16_t c : s) {
    out.push_back(static_cast<uint8_t>(c & 0xFF));
    out.push_back(static_cast<uint8_t>(c >> 8));
  }
  if (terminate) out.insert(out.end(), {0, 0});
  return out;
}

std::u16string utf16Of(const std::vector<uint8_t>& bytes) {
  std::u16string out;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    out += static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8));
  }
  return out;
}

// %NAME% replaced from the environment; unknown names stay as written.
std::u16string expandEnvironment(const std::u16string& text) {
  std::u16string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t open = text.find(u'%', i);
    if (open == std::u16string::npos) break;
    size_t close = text.find(u'%', open + 1);
    if (close == std::u16string::npos) break;
    out.append(text, i, open - i);
    std::string name =
        base::fromUtf16(std::u16string_view(text).substr(open + 1, close - open - 1));
    const char* value = name.empty() ? nullptr : std::getenv(name.c_str());
    auto w = value ? base::toUtf16(value) : base::Result<std::u16string>(base::Error());
    if (value && w) {
      out += *w;
      i = close + 1;
    } else {
      out.append(text, open, close - open);
      i = close;  // the closing '%' may open the next name
    }
  }
  out.append(text, i, std::u16string::npos);
  return out;
}

}  // namespace

// Test and testbed access.
namespace {

base::Result<std::string> adminDocument(RegistryHive hive) {
  return hiveDocument(hive == RegistryHive::localMachine);
}

}  // namespace

base::Error seedRegistryKey(RegistryHive hive, std::string_view keyPath) {
  auto doc = adminDocument(hive);
  if (!doc) return doc.error();
  auto parts = splitPath(keyPath);
  return updateState(*doc, [&](json& root) -> base::Error {
    bool created = false;
    ensureKey(root, parts, created);
    return base::Error();
  });
}

base::Error seedRegistryValue(RegistryHive hive, std::string_view keyPath, std::string_view name,
                              const RegistryValue& value) {
  auto doc = adminDocument(hive);
  if (!doc) return doc.error();
  auto parts = splitPath(keyPath);
  return updateState(*doc, [&](json& root) -> base::Error {
    bool created = false;
    setValue(ensureKey(root, parts, created), std::string(name), value);
    return base::Error();
  });
}

base::Error seedRegistryString(RegistryHive hive, std::string_view keyPath, std::string_view name,
                               std::string_view text, win::DWORD type) {
  auto w = base::toUtf16(text);
  if (!w) return base::wrap("registry seed", w.error());
  return seedRegistryValue(hive, keyPath, name, RegistryValue{type, utf16Bytes(*w, true)});
}

base::Error seedRegistryMultiString(RegistryHive hive, std::string_view keyPath,
                                    std::string_view name, const std::vector<std::string>& texts) {
  std::vector<uint8_t> bytes;
  for (const auto& t : texts) {
    auto w = base::toUtf16(t);
    if (!w) return base::wrap("registry seed", w.error());
    auto b = utf16Bytes(*w, true);
    bytes.insert(bytes.end(), b.begin(), b.end());
  }
  bytes.insert(bytes.end(), {0, 0});
  return seedRegistryValue(hive, keyPath, name, RegistryValue{win::REG_MULTI_SZ, bytes});
}

base::Error seedRegistryDword(RegistryHive hive, std::string_view keyPath, std::string_view name,
                              win::DWORD value) {
  std::vector<uint8_t> bytes = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                                static_cast<uint8_t>(value >> 16),
                                static_cast<uint8_t>(value >> 24)};
  return seedRegistryValue(hive, keyPath, name, RegistryValue{win::REG_DWORD, bytes});
}

base::Error removeRegistryKey(RegistryHive hive, std::string_view keyPath) {
  auto doc = adminDocument(hive);
  if (!doc) return doc.error();
  auto parts = splitPath(keyPath);
  if (parts.empty()) return base::newError("registry: the hive root cannot be removed");
  return updateState(*doc, [&](json& root) -> base::Error {
    std::vector<std::string> parentParts(parts.begin(), parts.end() - 1);
    json* parent = findKey(root, parentParts);
    if (parent && parent->contains("keys")) (*parent)["keys"].erase(fold(parts.back()));
    return base::Error();
  });
}

base::Error removeRegistryValue(RegistryHive hive, std::string_view keyPath,
                                std::string_view name) {
  auto doc = adminDocument(hive);
  if (!doc) return doc.error();
  auto parts = splitPath(keyPath);
  return updateState(*doc, [&](json& root) -> base::Error {
    if (json* key = findKey(root, parts)) eraseValue(*key, std::string(name));
    return base::Error();
  });
}

base::Result<std::optional<RegistryValue>> readRegistryValue(RegistryHive hive,
                                                             std::string_view keyPath,
                                                             std::string_view name) {
  auto doc = adminDocument(hive);
  if (!doc) return doc.error();
  auto root = readState(*doc);
  if (!root) return root.error();
  const json* key = findKey(*root, splitPath(keyPath));
  if (!key) return std::optional<RegistryValue>();
  const json* v = findValue(*key, std::string(name));
  if (!v) return std::optional<RegistryValue>();
  return std::optional<RegistryValue>(valueOf(*v));
}

bool registryKeyExists(RegistryHive hive, std::string_view keyPath) {
  auto doc = adminDocument(hive);
  if (!doc) return false;
  auto root = readState(*doc);
  return root && findKey(*root, splitPath(keyPath)) != nullptr;
}

std::string registryText(const RegistryValue& value) {
  std::u16string w = utf16Of(value.data);
  auto nul = w.find(u'\0');
  if (nul != std::u16string::npos) w.resize(nul);
  return base::fromUtf16(w);
}

}  // namespace winsim

namespace win {

using winsim::KeyRef;

namespace {

LSTATUS openOrCreate(HKEY key, LPCWSTR subKey, REGSAM samDesired, bool create, PHKEY result,
                     LPDWORD disposition) {
  if (!result) return static_cast<LSTATUS>(ERROR_INVALID_PARAMETER);
  *result = nullptr;
  KeyRef parent;
  if (LSTATUS s = winsim::resolve(key, parent)) return s;
  REGSAM sam = winsim::mapGenericKeyAccess(samDesired) & ~(KEY_WOW64_64KEY | KEY_WOW64_32KEY);
  if (parent.machine && winsim::writeIntent(sam) && !winsim::mayWriteMachine()) {
    return static_cast<LSTATUS>(ERROR_ACCESS_DENIED);
  }
  KeyRef ref = parent;
  ref.predefined = false;
  ref.access = sam;
  for (auto& p : winsim::splitPath(winsim::narrow(subKey))) ref.parts.push_back(std::move(p));

  auto state = winsim::readState(ref.doc);
  if (!state) return static_cast<LSTATUS>(ERROR_GEN_FAILURE);
  if (!parent.predefined && !winsim::findKey(*state, parent.parts)) {
    return static_cast<LSTATUS>(ERROR_KEY_DELETED);
  }
  bool exists = winsim::findKey(*state, ref.parts) != nullptr;
  if (!exists && !create) return static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND);
  bool created = false;
  if (!exists) {
    if (!(parent.access & KEY_CREATE_SUB_KEY)) return static_cast<LSTATUS>(ERROR_ACCESS_DENIED);
    if (parent.machine && !winsim::mayWriteMachine()) {
      return static_cast<LSTATUS>(ERROR_ACCESS_DENIED);
    }
    base::Error err = winsim::updateState(ref.doc, [&](nlohmann::json& doc) -> base::Error {
      if (!parent.predefined && !winsim::findKey(doc, parent.parts)) {
        return base::winError(ERROR_KEY_DELETED);
      }
      winsim::ensureKey(doc, ref.parts, created);
      return base::Error();
    });
    if (err) return winsim::statusOf(err);
  }
  if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  *result = winsim::insertHandle(std::make_shared<winsim::RegistryKey>(std::move(ref)));
  return ERROR_SUCCESS;
}

}  // namespace

LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD options, REGSAM samDesired, PHKEY result) {
  return openOrCreate(key, subKey, samDesired, false, result, nullptr);
}

LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD reserved, LPWSTR keyClass, DWORD options,
                        REGSAM samDesired, const SECURITY_ATTRIBUTES* securityAttributes,
                        PHKEY result, LPDWORD disposition) {
  if (reserved != 0 || (options & ~REG_OPTION_VOLATILE)) {
    return static_cast<LSTATUS>(ERROR_INVALID_PARAMETER);
  }
  winsim::crashpoint::Scope crash("RegCreateKeyExW", winsim::crashpoint::pathSummary(subKey));
  if (DWORD f = winsim::net::faultHit("RegCreateKeyExW")) return static_cast<LSTATUS>(f);
  return openOrCreate(key, subKey, samDesired, true, result, disposition);
}

LSTATUS RegCloseKey(HKEY key) {
  if (key == HKEY_LOCAL_MACHINE || key == HKEY_CURRENT_USER) return ERROR_SUCCESS;
  if (!winsim::lookupHandleAs<winsim::RegistryKey>(key)) {
    return static_cast<LSTATUS>(ERROR_INVALID_HANDLE);
  }
  winsim::removeHandle(key);
  return ERROR_SUCCESS;
}

LSTATUS RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD reserved, LPDWORD type, BYTE* data,
                         LPDWORD dataSize) {
  if (reserved) return static_cast<LSTATUS>(ERROR_INVALID_PARAMETER);
  nlohmann::json doc;
  const nlohmann::json* node = nullptr;
  if (LSTATUS s = winsim::readOpenKey(key, KEY_QUERY_VALUE, doc, node)) return s;
  const nlohmann::json* v = winsim::findValue(*node, winsim::narrow(valueName));
  if (!v) return static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND);
  winsim::RegistryValue value = winsim::valueOf(*v);
  if (type) *type = value.type;
  return winsim::copyOut(value.data, data, dataSize);
}

LSTATUS RegGetValueW(HKEY key, LPCWSTR subKey, LPCWSTR valueName, DWORD flags, LPDWORD type,
                     PVOID data, LPDWORD dataSize) {
  DWORD wanted = flags & RRF_RT_ANY;
  bool noExpand = flags & RRF_NOEXPAND;
  auto zeroOnFailure = [&](LSTATUS s) {
    if (s != ERROR_SUCCESS && s != static_cast<LSTATUS>(ERROR_MORE_DATA) &&
        (flags & RRF_ZEROONFAILURE) && data && dataSize) {
      std::memset(data, 0, *dataSize);
    }
    return s;
  };
  // Asking for expandable strings as such only makes sense unexpanded.
  bool expandOnly = wanted != RRF_RT_ANY && (wanted & RRF_RT_REG_EXPAND_SZ);
  if (!wanted || (data && !dataSize) || (expandOnly && !noExpand)) {
    return static_cast<LSTATUS>(ERROR_INVALID_PARAMETER);
  }
  HKEY opened = nullptr;
  if (subKey && *subKey) {
    if (LSTATUS s = RegOpenKeyExW(key, subKey, 0, KEY_QUERY_VALUE, &opened)) {
      return zeroOnFailure(s);
    }
    key = opened;
  }
  DWORD actual = REG_NONE;
  DWORD size = 0;
  LSTATUS s = RegQueryValueExW(key, valueName, nullptr, &actual, nullptr, &size);
  std::vector<uint8_t> bytes(size);
  if (s == ERROR_SUCCESS)
    s = RegQueryValueExW(key, valueName, nullptr, &actual, bytes.data(), &size);
  if (opened) RegCloseKey(opened);
  if (s != ERROR_SUCCESS) return zeroOnFailure(s);
  bytes.resize(size);

  if (actual == REG_EXPAND_SZ && !noExpand) {
    std::u16string text = winsim::utf16Of(bytes);
    auto nul = text.find(u'\0');
    if (nul != std::u16string::npos) text.resize(nul);
    bytes = winsim::utf16Bytes(winsim::expandEnvironment(text), true);
    actual = REG_SZ;
  }
  DWORD bit = 0;
  switch (actual) {
    case REG_NONE:
      bit = RRF_RT_REG_NONE;
      break;
    case REG_SZ:
      bit = RRF_RT_REG_SZ;
      break;
    case REG_EXPAND_SZ:
      bit = RRF_RT_REG_EXPAND_SZ;
      break;
    case REG_BINARY:
      bit = RRF_RT_REG_BINARY;
      break;
    case REG_DWORD:
      bit = RRF_RT_REG_DWORD;
      break;
    case REG_MULTI_SZ:
      bit = RRF_RT_REG_MULTI_SZ;
      break;
    case REG_QWORD:
      bit = RRF_RT_REG_QWORD;
      break;
    default:
      break;
  }
  bool accepted = (bit & wanted) != 0;
  // RRF_RT_DWORD and RRF_RT_QWORD take binary data of the integer's size.
  if (!accepted && actual == REG_BINARY) {
    accepted = (bytes.size() == 4 && (wanted & RRF_RT_REG_DWORD)) ||
               (bytes.size() == 8 && (wanted & RRF_RT_REG_QWORD));
  }
  if (!accepted) return zeroOnFailure(static_cast<LSTATUS>(ERROR_UNSUPPORTED_TYPE));
  if (actual == REG_SZ || actual == REG_EXPAND_SZ || actual == REG_MULTI_SZ) {
    // Strings come back terminated even when stored without it.
    if (bytes.size() % 2) bytes.push_back(0);
    auto endsWithNul = [&](size_t at) {
      return bytes.size() >= at && bytes[bytes.size() - at] == 0 &&
             bytes[bytes.size() - at + 1] == 0;
    };
    if (!endsWithNul(2)) bytes.insert(bytes.end(), {0, 0});
    if (actual == REG_MULTI_SZ && !(bytes.size() >= 4 && endsWithNul(4))) {
      bytes.insert(bytes.end(), {0, 0});
    }
  }
  if (type) *type = actual;
  return zeroOnFailure(winsim::copyOut(bytes, static_cast<BYTE*>(data), dataSize));
}

LSTATUS RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD reserved, DWORD type, const BYTE* data,
                       DWORD dataSize) {
  if (reserved != 0 || (dataSize > 0 && !data))
    return static_cast<LSTATUS>(ERROR_INVALID_PARAMETER);
  winsim::crashpoint::Scope crash("RegSetValueExW", winsim::crashpoint::pathSummary(valueName));
  if (DWORD f = winsim::net::faultHit("RegSetValueExW")) return static_cast<LSTATUS>(f);
  KeyRef ref;
  if (LSTATUS s = winsim::resolve(key, ref)) return s;
  if (!(ref.access & KEY_SET_VALUE)) return static_cast<LSTATUS>(ERROR_ACCESS_DENIED);
  if (ref.machine && !winsim::mayWriteMachine()) return static_cast<LSTATUS>(ERROR_ACCESS_DENIED);
  winsim::RegistryValue value{type, std::vector<uint8_t>(data, data + dataSize)};
  std::string name = winsim::narrow(valueName);
  return winsim::changeKey(ref, [&](nlohmann::json& node) -> LSTATUS {
    winsim::setValue(node, name, value);
    return ERROR_SUCCESS;
  });
}

LSTATUS RegDeleteValueW(HKEY key, LPCWSTR valueName) {
  winsim::crashpoint::Scope crash("RegDeleteValueW", winsim::crashpoint::pathSummary(valueName));
  if (DWORD f = winsim::net::faultHit("RegDeleteValueW")) return static_cast<LSTATUS>(f);
  KeyRef ref;
  if (LSTATUS s = winsim::resolve(key, ref)) return s;
  if (!(ref.access & KEY_SET_VALUE)) return static_cast<LSTATUS>(ERROR_ACCESS_DENIED);
  if (ref.machine && !winsim::mayWriteMachine()) return static_cast<LSTATUS>(ERROR_ACCESS_DENIED);
  std::string name = winsim::narrow(valueName);
  return winsim::changeKey(ref, [&](nlohmann::json& node) -> LSTATUS {
    return winsim::eraseValue(node, name) ? ERROR_SUCCESS
                                          : static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND);
  });
}

namespace {

// Deletes subKey of key: with tree set, everything under it too; without, a
// key that still has subkeys is refused as Windows refuses it.
LSTATUS deleteKey(HKEY key, LPCWSTR subKey, bool tree) {
  winsim::crashpoint::Scope crash(tree ? "RegDeleteTreeW" : "RegDeleteKeyW",
                                  winsim::crashpoint::pathSummary(subKey));
  KeyRef ref;
  if (LSTATUS s = winsim::resolve(key, ref)) return s;
  if (ref.machine && !winsim::mayWriteMachine()) return static_cast<LSTATUS>(ERROR_ACCESS_DENIED);
  auto sub = winsim::splitPath(winsim::narrow(subKey));
  if (tree && sub.empty()) {
    // No subkey: empty the key itself but keep it.
    return winsim::changeKey(ref, [&](nlohmann::json& node) -> LSTATUS {
      node["values"] = nlohmann::json::array();
      node["keys"] = nlohmann::json::object();
      return ERROR_SUCCESS;
    });
  }
  std::vector<std::string> target = ref.parts;
  target.insert(target.end(), sub.begin(), sub.end());
  if (target.empty()) return static_cast<LSTATUS>(ERROR_ACCESS_DENIED);
  KeyRef parentRef = ref;
  parentRef.parts.assign(target.begin(), target.end() - 1);
  LSTATUS missing = ERROR_SUCCESS;
  LSTATUS s = winsim::changeKey(parentRef, [&](nlohmann::json& parent) -> LSTATUS {
    const nlohmann::json* victim = winsim::findChild(parent, target.back());
    if (!victim) return missing = static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND);
    if (!tree && winsim::hasSubkeys(*victim)) return static_cast<LSTATUS>(ERROR_ACCESS_DENIED);
    parent["keys"].erase(winsim::fold(target.back()));
    return ERROR_SUCCESS;
  });
  // A missing parent on the way means the subkey is missing too.
  if (s == static_cast<LSTATUS>(ERROR_KEY_DELETED) && parentRef.parts.size() > ref.parts.size()) {
    return static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND);
  }
  return s;
}

}  // namespace

LSTATUS RegDeleteKeyW(HKEY key, LPCWSTR subKey) {
  if (!subKey) return static_cast<LSTATUS>(ERROR_INVALID_PARAMETER);
  return deleteKey(key, subKey, false);
}

LSTATUS RegDeleteTreeW(HKEY key, LPCWSTR subKey) {
  return deleteKey(key, subKey, true);
}

LSTATUS RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD nameLength, LPDWORD reserved,
                      LPWSTR keyClass, LPDWORD classLength, FILETIME* lastWriteTime) {
  if (reserved) return static_cast<LSTATUS>(ERROR_INVALID_PARAMETER);
  nlohmann::json doc;
  const nlohmann::json* node = nullptr;
  if (LSTATUS s = winsim::readOpenKey(key, KEY_ENUMERATE_SUB_KEYS, doc, node)) return s;
  auto keys = node->find("keys");
  if (keys == node->end() || !keys->is_object() || index >= keys->size()) {
    return static_cast<LSTATUS>(ERROR_NO_MORE_ITEMS);
  }
  auto it = keys->begin();
  std::advance(it, index);
  std::string childName = it->is_object() ? it->value("name", it.key()) : it.key();
  if (LSTATUS s = winsim::copyName(childName, name, nameLength)) return s;
  if (keyClass && classLength && *classLength > 0) keyClass[0] = 0;
  if (classLength) *classLength = 0;
  if (lastWriteTime) *lastWriteTime = FILETIME{0, 0};
  return ERROR_SUCCESS;
}

LSTATUS RegEnumValueW(HKEY key, DWORD index, LPWSTR valueName, LPDWORD valueNameLength,
                      LPDWORD reserved, LPDWORD type, BYTE* data, LPDWORD dataSize) {
  if (reserved) return static_cast<LSTATUS>(ERROR_INVALID_PARAMETER);
  nlohmann::json doc;
  const nlohmann::json* node = nullptr;
  if (LSTATUS s = winsim::readOpenKey(key, KEY_QUERY_VALUE, doc, node)) return s;
  auto values = node->find("values");
  if (values == node->end() || !values->is_array() || index >= values->size()) {
    return static_cast<LSTATUS>(ERROR_NO_MORE_ITEMS);
  }
  const nlohmann::json& v = (*values)[index];
  if (LSTATUS s = winsim::copyName(v.value("name", ""), valueName, valueNameLength)) return s;
  winsim::RegistryValue value = winsim::valueOf(v);
  if (type) *type = value.type;
  if (!data && !dataSize) return ERROR_SUCCESS;
  return winsim::copyOut(value.data, data, dataSize);
}

}  // namespace win
