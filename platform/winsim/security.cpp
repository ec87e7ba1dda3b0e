#include <cstring>
#include <map>
#include <string>

#include "base/format.h"
#include "base/utf16.h"
#include "platform/win/aclapi.h"
#include "platform/win/sddl.h"
#include "platform/winsim/handle_table.h"
#include "platform/winsim/local_memory.h"
#include "platform/winsim/process_identity.h"
#include "platform/winsim/security_descriptor.h"

namespace winsim {
namespace {

constexpr win::DWORD kUnknownRevision = 1305;  // ERROR_UNKNOWN_REVISION

struct SidAlias {
  const char* token;
  const char* sid;
};
constexpr SidAlias kSidAliases[] = {
    {"WD", "S-1-1-0"},      {"NU", "S-1-5-2"},      {"IU", "S-1-5-4"},      {"SU", "S-1-5-6"},
    {"AN", "S-1-5-7"},      {"AU", "S-1-5-11"},     {"SY", "S-1-5-18"},     {"LS", "S-1-5-19"},
    {"NS", "S-1-5-20"},     {"CO", "S-1-3-0"},      {"CG", "S-1-3-1"},      {"OW", "S-1-3-4"},
    {"BA", "S-1-5-32-544"}, {"BU", "S-1-5-32-545"}, {"BG", "S-1-5-32-546"}, {"PU", "S-1-5-32-547"},
    {"BO", "S-1-5-32-551"}, {"RD", "S-1-5-32-555"}, {"AC", "S-1-15-2-1"},   {"LW", "S-1-16-4096"},
    {"ME", "S-1-16-8192"},  {"HI", "S-1-16-12288"}, {"SI", "S-1-16-16384"},
};

struct RightToken {
  const char* token;
  uint32_t mask;
};
// Whole-mask names, tried first when writing.
constexpr RightToken kCompositeRights[] = {
    {"FA", 0x001F01FF}, {"FR", 0x00120089}, {"FW", 0x00120116}, {"FX", 0x001200A0},
    {"KA", 0x000F003F}, {"KR", 0x00020019}, {"KW", 0x00020006},
};
// Single-bit names, in the order they are written.
constexpr RightToken kBitRights[] = {
    {"GA", 0x10000000}, {"GR", 0x80000000}, {"GW", 0x40000000}, {"GX", 0x20000000},
    {"CC", 0x00000001}, {"DC", 0x00000002}, {"LC", 0x00000004}, {"SW", 0x00000008},
    {"RP", 0x00000010}, {"WP", 0x00000020}, {"DT", 0x00000040}, {"LO", 0x00000080},
    {"CR", 0x00000100}, {"SD", 0x00010000}, {"RC", 0x00020000}, {"WD", 0x00040000},
    {"WO", 0x00080000},
};
constexpr RightToken kLabelRights[] = {{"NW", 0x1}, {"NR", 0x2}, {"NX", 0x4}};

struct FlagToken {
  const char* token;
  uint8_t flag;
};
constexpr FlagToken kAceFlags[] = {{"OI", 0x01}, {"CI", 0x02}, {"NP", 0x04}, {"IO", 0x08},
                                   {"ID", 0x10}, {"SA", 0x40}, {"FA", 0x80}};

struct TypeToken {
  const char* token;
  uint8_t type;
};
constexpr TypeToken kAceTypes[] = {{"A", win::ACCESS_ALLOWED_ACE_TYPE},
                                   {"D", win::ACCESS_DENIED_ACE_TYPE},
                                   {"AU", win::SYSTEM_AUDIT_ACE_TYPE},
                                   {"ML", win::SYSTEM_MANDATORY_LABEL_ACE_TYPE}};

bool isSidChar(char c) {
  return c == 'S' || c == '-' || (c >= '0' && c <= '9') || c == 'x' || (c >= 'A' && c <= 'F') ||
         (c >= 'a' && c <= 'f');
}

bool isSectionStart(std::string_view s, size_t i) {
  return i + 1 < s.size() && s[i + 1] == ':' &&
         (s[i] == 'O' || s[i] == 'G' || s[i] == 'D' || s[i] == 'S');
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    parts.push_back(
        s.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
    if (p == std::string_view::npos) break;
    start = p + 1;
  }
  return parts;
}

bool parseRights(std::string_view text, uint8_t aceType, uint32_t& mask) {
  mask = 0;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    uint64_t v = 0;
    for (size_t i = 2; i < text.size(); ++i) {
      char c = text[i];
      int d = (c >= '0' && c <= '9')   ? c - '0'
              : (c >= 'a' && c <= 'f') ? c - 'a' + 10
              : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                       : -1;
      if (d < 0) return false;
      v = v * 16 + static_cast<uint64_t>(d);
      if (v > 0xFFFFFFFFull) return false;
    }
    mask = static_cast<uint32_t>(v);
    return true;
  }
  if (text.size() % 2 != 0) return false;
  for (size_t i = 0; i < text.size(); i += 2) {
    std::string_view tok = text.substr(i, 2);
    bool found = false;
    if (aceType == win::SYSTEM_MANDATORY_LABEL_ACE_TYPE) {
      for (const auto& r : kLabelRights)
        if (tok == r.token) mask |= r.mask, found = true;
    }
    for (const auto& r : kCompositeRights)
      if (!found && tok == r.token) mask |= r.mask, found = true;
    for (const auto& r : kBitRights)
      if (!found && tok == r.token) mask |= r.mask, found = true;
    if (!found) return false;
  }
  return true;
}

std::string rightsText(uint32_t mask, uint8_t aceType) {
  if (aceType == win::SYSTEM_MANDATORY_LABEL_ACE_TYPE && mask != 0 && (mask & ~0x7u) == 0) {
    std::string out;
    for (const auto& r : kLabelRights)
      if (mask & r.mask) out += r.token;
    return out;
  }
  for (const auto& r : kCompositeRights)
    if (mask == r.mask) return r.token;
  uint32_t covered = 0;
  for (const auto& r : kBitRights) covered |= r.mask;
  if (mask != 0 && (mask & ~covered) == 0) {
    std::string out;
    for (const auto& r : kBitRights)
      if (mask & r.mask) out += r.token;
    return out;
  }
  return base::sprintf("0x%x", mask);
}

bool parseAce(std::string_view body, Ace& ace, win::DWORD& error) {
  auto f = split(body, ';');
  if (f.size() != 6 && f.size() != 7) return error = win::ERROR_INVALID_ACL, false;
  bool typeFound = false;
  for (const auto& t : kAceTypes) {
    if (f[0] == t.token) ace.type = t.type, typeFound = true;
  }
  if (!typeFound) return error = win::ERROR_INVALID_ACL, false;
  std::string_view flags = f[1];
  if (flags.size() % 2 != 0) return error = win::ERROR_INVALID_ACL, false;
  for (size_t i = 0; i < flags.size(); i += 2) {
    bool found = false;
    for (const auto& t : kAceFlags)
      if (flags.substr(i, 2) == t.token) ace.flags |= t.flag, found = true;
    if (!found) return error = win::ERROR_INVALID_ACL, false;
  }
  if (!parseRights(f[2], ace.type, ace.mask)) return error = win::ERROR_INVALID_ACL, false;
  // Object entries (directory objects) do not occur on this host.
  if (!f[3].empty() || !f[4].empty()) return error = win::ERROR_INVALID_ACL, false;
  auto sid = sidFromSddlToken(f[5]);
  if (!sid) return error = win::ERROR_NONE_MAPPED, false;
  ace.sid = *sid;
  return true;
}

bool parseAclSection(std::string_view text, bool& present, std::optional<Acl>& acl,
                     uint16_t& control, bool dacl, win::DWORD& error) {
  present = true;
  size_t i = 0;
  bool nullAcl = false;
  while (i < text.size() && text[i] != '(') {
    if (text.substr(i, 17) == "NO_ACCESS_CONTROL") {
      nullAcl = true;
      i += 17;
    } else if (text.substr(i, 2) == "AI") {
      control |= dacl ? win::SE_DACL_AUTO_INHERITED : win::SE_SACL_AUTO_INHERITED;
      i += 2;
    } else if (text.substr(i, 2) == "AR") {
      control |= dacl ? win::SE_DACL_AUTO_INHERIT_REQ : win::SE_SACL_AUTO_INHERIT_REQ;
      i += 2;
    } else if (text[i] == 'P') {
      control |= dacl ? win::SE_DACL_PROTECTED : win::SE_SACL_PROTECTED;
      i += 1;
    } else {
      return error = win::ERROR_INVALID_PARAMETER, false;
    }
  }
  Acl list;
  while (i < text.size()) {
    if (text[i] != '(') return error = win::ERROR_INVALID_PARAMETER, false;
    size_t close = text.find(')', i);
    if (close == std::string_view::npos) return error = win::ERROR_INVALID_PARAMETER, false;
    Ace ace;
    if (!parseAce(text.substr(i + 1, close - i - 1), ace, error)) return false;
    list.entries.push_back(std::move(ace));
    i = close + 1;
  }
  if (nullAcl) {
    if (!list.entries.empty()) return error = win::ERROR_INVALID_PARAMETER, false;
    acl.reset();
  } else {
    acl = std::move(list);
  }
  return true;
}

std::string aceText(const Ace& ace) {
  std::string out = "(";
  for (const auto& t : kAceTypes)
    if (t.type == ace.type) out += t.token;
  out += ';';
  for (const auto& t : kAceFlags)
    if (ace.flags & t.flag) out += t.token;
  out += ';';
  out += rightsText(ace.mask, ace.type);
  out += ";;;";
  out += sidTokenText(ace.sid);
  out += ')';
  return out;
}

}  // namespace

std::string sidTokenText(const std::string& sid) {
  for (const auto& a : kSidAliases)
    if (sid == a.sid) return a.token;
  return sid;
}

std::optional<std::string> sidFromSddlToken(std::string_view token) {
  if (token.size() == 2) {
    for (const auto& a : kSidAliases)
      if (token == a.token) return std::string(a.sid);
    return std::nullopt;
  }
  std::vector<uint8_t> bin;
  if (!parseSidString(token, bin)) return std::nullopt;
  return sidToString(bin.data());
}

bool parseSidString(std::string_view text, std::vector<uint8_t>& out) {
  if (text.size() < 5 || text.substr(0, 4) != "S-1-") return false;
  auto parts = split(text.substr(4), '-');
  if (parts.empty() || parts.size() > 16) return false;
  auto number = [](std::string_view s, uint64_t limit, uint64_t& v) {
    if (s.empty()) return false;
    v = 0;
    bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
    for (size_t i = hex ? 2 : 0; i < s.size(); ++i) {
      char c = s[i];
      int d = (c >= '0' && c <= '9')          ? c - '0'
              : hex && (c >= 'a' && c <= 'f') ? c - 'a' + 10
              : hex && (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                              : -1;
      if (d < 0) return false;
      v = v * (hex ? 16 : 10) + static_cast<uint64_t>(d);
      if (v > limit) return false;
    }
    return true;
  };
  uint64_t authority = 0;
  if (!number(parts[0], 0xFFFFFFFFFFFFull, authority)) return false;
  out.assign(8, 0);
  out[0] = 1;
  out[1] = static_cast<uint8_t>(parts.size() - 1);
  for (int i = 0; i < 6; ++i) out[2 + i] = static_cast<uint8_t>(authority >> (8 * (5 - i)));
  for (size_t i = 1; i < parts.size(); ++i) {
    uint64_t sub = 0;
    if (!number(parts[i], 0xFFFFFFFFull, sub)) return false;
    for (int b = 0; b < 4; ++b) out.push_back(static_cast<uint8_t>(sub >> (8 * b)));
  }
  return true;
}

std::optional<std::string> sidToString(const void* sid) {
  if (!sid) return std::nullopt;
  auto* p = static_cast<const uint8_t*>(sid);
  if (p[0] != 1 || p[1] > 15) return std::nullopt;
  uint64_t authority = 0;
  for (int i = 0; i < 6; ++i) authority = (authority << 8) | p[2 + i];
  std::string out = authority < (1ull << 32) ? base::sprintf("S-1-%d", authority)
                                             : base::sprintf("S-1-0x%X", authority);
  for (int i = 0; i < p[1]; ++i) {
    uint32_t sub;
    std::memcpy(&sub, p + 8 + 4 * i, 4);
    out += base::sprintf("-%d", sub);
  }
  return out;
}

bool parseSddl(std::string_view text, SecurityDescriptor& out, win::DWORD& error) {
  out = SecurityDescriptor{};
  std::string compact;
  for (char c : text)
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') compact += c;
  std::string_view s = compact;
  size_t i = 0;
  bool seen[4] = {false, false, false, false};
  while (i < s.size()) {
    if (!isSectionStart(s, i)) return error = win::ERROR_INVALID_PARAMETER, false;
    char section = s[i];
    int idx = section == 'O' ? 0 : section == 'G' ? 1 : section == 'D' ? 2 : 3;
    if (seen[idx]) return error = win::ERROR_INVALID_PARAMETER, false;
    seen[idx] = true;
    i += 2;
    if (section == 'O' || section == 'G') {
      size_t end = i;
      if (s.substr(i, 2) == "S-") {
        while (end < s.size() && isSidChar(s[end]) && !isSectionStart(s, end)) ++end;
      } else {
        end = std::min(s.size(), i + 2);
      }
      auto sid = sidFromSddlToken(s.substr(i, end - i));
      if (!sid) return error = win::ERROR_NONE_MAPPED, false;
      (section == 'O' ? out.owner : out.group) = *sid;
      i = end;
      continue;
    }
    // An access list runs to the next section that is not inside an entry.
    size_t end = i;
    int depth = 0;
    while (end < s.size()) {
      if (s[end] == '(') ++depth;
      if (s[end] == ')') --depth;
      if (depth == 0 && s[end] != ')' && isSectionStart(s, end)) break;
      ++end;
    }
    bool dacl = section == 'D';
    if (!parseAclSection(s.substr(i, end - i), dacl ? out.daclPresent : out.saclPresent,
                         dacl ? out.dacl : out.sacl, out.control, dacl, error))
      return false;
    i = end;
  }
  return true;
}

std::string toSddl(const SecurityDescriptor& sd, win::DWORD info) {
  std::string out;
  if ((info & win::OWNER_SECURITY_INFORMATION) && sd.owner) out += "O:" + sidTokenText(*sd.owner);
  if ((info & win::GROUP_SECURITY_INFORMATION) && sd.group) out += "G:" + sidTokenText(*sd.group);
  auto aclText = [&](const char* tag, bool present, const std::optional<Acl>& acl, bool dacl) {
    if (!present) return;
    out += tag;
    uint16_t c = sd.control;
    if (c & (dacl ? win::SE_DACL_PROTECTED : win::SE_SACL_PROTECTED)) out += "P";
    if (c & (dacl ? win::SE_DACL_AUTO_INHERIT_REQ : win::SE_SACL_AUTO_INHERIT_REQ)) out += "AR";
    if (c & (dacl ? win::SE_DACL_AUTO_INHERITED : win::SE_SACL_AUTO_INHERITED)) out += "AI";
    if (!acl) {
      out += "NO_ACCESS_CONTROL";
      return;
    }
    for (const auto& ace : acl->entries) out += aceText(ace);
  };
  if (info & win::DACL_SECURITY_INFORMATION) aclText("D:", sd.daclPresent, sd.dacl, true);
  if (info & (win::SACL_SECURITY_INFORMATION | win::LABEL_SECURITY_INFORMATION))
    aclText("S:", sd.saclPresent, sd.sacl, false);
  return out;
}

namespace {

void put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  std::memcpy(b.data() + at, &v, 2);
}
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  std::memcpy(b.data() + at, &v, 4);
}
uint16_t get16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
uint32_t get32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

uint32_t appendSid(std::vector<uint8_t>& b, const std::string& sid) {
  std::vector<uint8_t> bin;
  parseSidString(sid, bin);
  uint32_t at = static_cast<uint32_t>(b.size());
  b.insert(b.end(), bin.begin(), bin.end());
  return at;
}

uint32_t appendAcl(std::vector<uint8_t>& b, const Acl& acl) {
  uint32_t at = static_cast<uint32_t>(b.size());
  b.resize(b.size() + 8, 0);
  b[at] = 2;  // ACL_REVISION
  for (const auto& ace : acl.entries) {
    std::vector<uint8_t> sid;
    parseSidString(ace.sid, sid);
    size_t aceAt = b.size();
    b.resize(aceAt + 8, 0);
    b[aceAt] = ace.type;
    b[aceAt + 1] = ace.flags;
    put16(b, aceAt + 2, static_cast<uint16_t>(8 + sid.size()));
    put32(b, aceAt + 4, ace.mask);
    b.insert(b.end(), sid.begin(), sid.end());
  }
  put16(b, at + 2, static_cast<uint16_t>(b.size() - at));
  put16(b, at + 4, static_cast<uint16_t>(acl.entries.size()));
  return at;
}

bool readAcl(const uint8_t* p, Acl& acl) {
  if (p[0] != 2 && p[0] != 4) return false;
  uint16_t size = get16(p + 2);
  uint16_t count = get16(p + 4);
  size_t off = 8;
  for (uint16_t n = 0; n < count; ++n) {
    if (off + 8 > size) return false;
    Ace ace;
    ace.type = p[off];
    ace.flags = p[off + 1];
    uint16_t aceSize = get16(p + off + 2);
    ace.mask = get32(p + off + 4);
    auto sid = sidToString(p + off + 8);
    if (!sid || aceSize < 16 || off + aceSize > size) return false;
    ace.sid = *sid;
    acl.entries.push_back(std::move(ace));
    off += aceSize;
  }
  return true;
}

}  // namespace

std::vector<uint8_t> toSelfRelative(const SecurityDescriptor& sd) {
  std::vector<uint8_t> b(20, 0);
  b[0] = 1;
  uint16_t control = sd.control | win::SE_SELF_RELATIVE;
  if (sd.daclPresent) control |= win::SE_DACL_PRESENT;
  if (sd.saclPresent) control |= win::SE_SACL_PRESENT;
  put16(b, 2, control);
  if (sd.owner) put32(b, 4, appendSid(b, *sd.owner));
  if (sd.group) put32(b, 8, appendSid(b, *sd.group));
  if (sd.saclPresent && sd.sacl) put32(b, 12, appendAcl(b, *sd.sacl));
  if (sd.daclPresent && sd.dacl) put32(b, 16, appendAcl(b, *sd.dacl));
  return b;
}

bool fromSelfRelative(const void* blob, SecurityDescriptor& out) {
  out = SecurityDescriptor{};
  if (!blob) return false;
  auto* p = static_cast<const uint8_t*>(blob);
  uint16_t control = get16(p + 2);
  if (p[0] != 1 || !(control & win::SE_SELF_RELATIVE)) return false;
  out.control = control & ~(win::SE_SELF_RELATIVE | win::SE_DACL_PRESENT | win::SE_SACL_PRESENT);
  if (uint32_t o = get32(p + 4)) {
    auto sid = sidToString(p + o);
    if (!sid) return false;
    out.owner = *sid;
  }
  if (uint32_t g = get32(p + 8)) {
    auto sid = sidToString(p + g);
    if (!sid) return false;
    out.group = *sid;
  }
  out.saclPresent = control & win::SE_SACL_PRESENT;
  if (uint32_t s = get32(p + 12); s && out.saclPresent) {
    Acl acl;
    if (!readAcl(p + s, acl)) return false;
    out.sacl = std::move(acl);
  }
  out.daclPresent = control & win::SE_DACL_PRESENT;
  if (uint32_t d = get32(p + 16); d && out.daclPresent) {
    Acl acl;
    if (!readAcl(p + d, acl)) return false;
    out.dacl = std::move(acl);
  }
  return true;
}

Caller currentCaller() {
  Caller c;
  c.system = currentProcessSystem();
  c.elevated = c.system || currentProcessElevated();
  c.userSid = c.system ? "S-1-5-18" : userSidString();
  return c;
}

uint32_t mapGeneric(uint32_t mask, const GenericMapping& m) {
  uint32_t out = mask & 0x0FFFFFFFu;
  if (mask & 0x80000000u) out |= m.read;
  if (mask & 0x40000000u) out |= m.write;
  if (mask & 0x20000000u) out |= m.execute;
  if (mask & 0x10000000u) out |= m.all;
  return out;
}

namespace {

// Whether the caller's token holds the SID; deny entries also match the
// Administrators group of a process that is not elevated (a deny-only group).
bool matches(const std::string& sid, const Caller& c, bool forDeny) {
  if (sid == "S-1-1-0" || sid == "S-1-5-11") return true;
  if (sid == "S-1-5-18") return c.system;
  if (sid == "S-1-5-32-544") return c.elevated || c.system || forDeny;
  if (sid == "S-1-5-32-545" || sid == "S-1-5-4") return !c.system;
  return sid == c.userSid;
}

}  // namespace

bool accessAllowed(const SecurityDescriptor& sd, uint32_t desired, const GenericMapping& mapping,
                   const Caller& caller) {
  if (!sd.daclPresent || !sd.dacl) return true;  // no DACL, or a null one: open to all
  uint32_t want = mapGeneric(desired, mapping);
  uint32_t granted = 0, denied = 0;
  for (const auto& ace : sd.dacl->entries) {
    if (ace.flags & 0x08) continue;  // inherit-only entries do not apply to the object
    uint32_t mask = mapGeneric(ace.mask, mapping);
    if (ace.type == win::ACCESS_ALLOWED_ACE_TYPE && matches(ace.sid, caller, false)) {
      granted |= mask & ~denied;
    } else if (ace.type == win::ACCESS_DENIED_ACE_TYPE && matches(ace.sid, caller, true)) {
      denied |= mask & ~granted;
    }
  }
  return (want & ~granted) == 0;
}

bool objectDescriptor(const win::SECURITY_ATTRIBUTES* attributes, const GenericMapping& mapping,
                      SecurityDescriptor& out, win::DWORD& error) {
  out = SecurityDescriptor{};
  if (attributes && attributes->lpSecurityDescriptor) {
    if (!fromSelfRelative(attributes->lpSecurityDescriptor, out))
      return error = win::ERROR_INVALID_SECURITY_DESCR, false;
  }
  Caller c = currentCaller();
  std::string self = defaultOwnerSid(c.elevated, c.system);
  if (out.owner) {
    // A token may only name itself or a group it holds as the owner.
    bool allowed = *out.owner == c.userSid || *out.owner == self ||
                   (*out.owner == "S-1-5-32-544" && (c.elevated || c.system)) ||
                   (*out.owner == "S-1-5-18" && c.system);
    if (!allowed) return error = win::ERROR_INVALID_OWNER, false;
  } else {
    out.owner = self;
    out.control |= win::SE_OWNER_DEFAULTED;
  }
  if (!out.group) {
    out.group = c.userSid;
    out.control |= win::SE_GROUP_DEFAULTED;
  }
  if (!out.daclPresent) {
    out.daclPresent = true;
    out.control |= win::SE_DACL_DEFAULTED;
    Acl acl;
    acl.entries.push_back(Ace{win::ACCESS_ALLOWED_ACE_TYPE, 0, 0x10000000u, "S-1-5-18"});
    acl.entries.push_back(Ace{win::ACCESS_ALLOWED_ACE_TYPE, 0, 0x10000000u, self});
    out.dacl = std::move(acl);
  }
  for (auto* acl : {&out.dacl}) {
    if (!*acl) continue;
    for (auto& ace : (*acl)->entries) {
      if (!(ace.flags & 0x08)) ace.mask = mapGeneric(ace.mask, mapping);
    }
  }
  return true;
}

}  // namespace winsim

namespace win {
namespace {

BOOL fail(DWORD code) {
  SetLastError(code);
  return FALSE;
}

// The parts of a descriptor blob, located by offset.
const uint8_t* sdPart(PSECURITY_DESCRIPTOR sd, int offsetAt) {
  auto* p = static_cast<const uint8_t*>(sd);
  uint32_t off;
  std::memcpy(&off, p + offsetAt, 4);
  return off ? p + off : nullptr;
}

bool validBlob(PSECURITY_DESCRIPTOR sd) {
  winsim::SecurityDescriptor parsed;
  return sd && winsim::fromSelfRelative(sd, parsed);
}

LPWSTR localWide(const std::string& text) {
  auto wide = base::toUtf16(text);
  if (!wide) return nullptr;
  return static_cast<LPWSTR>(
      winsim::localAllocCopy(wide->c_str(), (wide->size() + 1) * sizeof(WCHAR)));
}

std::string sidAt(PSID sid) {
  return winsim::sidToString(sid).value_or("");
}

DWORD sidLength(const void* sid) {
  return 8 + 4u * static_cast<const uint8_t*>(sid)[1];
}

}  // namespace

BOOL ConvertStringSecurityDescriptorToSecurityDescriptorW(LPCWSTR text, DWORD revision,
                                                          PSECURITY_DESCRIPTOR* out, PULONG size) {
  if (!text || !out) return fail(ERROR_INVALID_PARAMETER);
  if (revision != SDDL_REVISION_1) return fail(winsim::kUnknownRevision);
  winsim::SecurityDescriptor sd;
  DWORD error = 0;
  if (!winsim::parseSddl(base::fromUtf16(text), sd, error)) return fail(error);
  auto blob = winsim::toSelfRelative(sd);
  void* p = winsim::localAllocCopy(blob.data(), blob.size());
  if (!p) return fail(8);  // ERROR_NOT_ENOUGH_MEMORY
  *out = p;
  if (size) *size = static_cast<ULONG>(blob.size());
  return TRUE;
}

BOOL ConvertSecurityDescriptorToStringSecurityDescriptorW(PSECURITY_DESCRIPTOR descriptor,
                                                          DWORD revision, SECURITY_INFORMATION info,
                                                          LPWSTR* out, PULONG length) {
  if (!out) return fail(ERROR_INVALID_PARAMETER);
  if (revision != SDDL_REVISION_1) return fail(winsim::kUnknownRevision);
  winsim::SecurityDescriptor sd;
  if (!winsim::fromSelfRelative(descriptor, sd)) return fail(ERROR_INVALID_SECURITY_DESCR);
  std::string text = winsim::toSddl(sd, info);
  LPWSTR w = localWide(text);
  if (!w) return fail(8);
  *out = w;
  if (length) *length = static_cast<ULONG>(base::toUtf16(text)->size() + 1);
  return TRUE;
}

BOOL ConvertSidToStringSidW(PSID sid, LPWSTR* out) {
  if (!out || !IsValidSid(sid)) return fail(ERROR_INVALID_SID);
  LPWSTR w = localWide(sidAt(sid));
  if (!w) return fail(8);
  *out = w;
  return TRUE;
}

BOOL ConvertStringSidToSidW(LPCWSTR text, PSID* out) {
  if (!text || !out) return fail(ERROR_INVALID_PARAMETER);
  auto sid = winsim::sidFromSddlToken(base::fromUtf16(text));
  std::vector<uint8_t> bin;
  if (!sid || !winsim::parseSidString(*sid, bin)) return fail(ERROR_INVALID_SID);
  *out = winsim::localAllocCopy(bin.data(), bin.size());
  return *out ? TRUE : fail(8);
}

BOOL CreateWellKnownSid(WELL_KNOWN_SID_TYPE type, PSID domainSid, PSID sid, DWORD* cbSid) {
  static const std::map<int, const char*> known = {
      {WinNullSid, "S-1-0-0"},
      {WinWorldSid, "S-1-1-0"},
      {WinCreatorOwnerSid, "S-1-3-0"},
      {WinInteractiveSid, "S-1-5-4"},
      {WinAuthenticatedUserSid, "S-1-5-11"},
      {WinLocalSystemSid, "S-1-5-18"},
      {WinLocalServiceSid, "S-1-5-19"},
      {WinNetworkServiceSid, "S-1-5-20"},
      {WinBuiltinAdministratorsSid, "S-1-5-32-544"},
      {WinBuiltinUsersSid, "S-1-5-32-545"},
  };
  if (!cbSid) return fail(ERROR_INVALID_PARAMETER);
  auto it = known.find(type);
  if (it == known.end()) return fail(ERROR_INVALID_PARAMETER);
  std::vector<uint8_t> bin;
  winsim::parseSidString(it->second, bin);
  if (!sid || *cbSid < bin.size()) {
    *cbSid = static_cast<DWORD>(bin.size());
    return fail(ERROR_INSUFFICIENT_BUFFER);
  }
  if (!bin.empty()) std::memcpy(sid, bin.data(), bin.size());
  *cbSid = static_cast<DWORD>(bin.size());
  return TRUE;
}

BOOL IsValidSid(PSID sid) {
  if (!sid) return FALSE;
  auto* p = static_cast<const uint8_t*>(sid);
  return p[0] == 1 && p[1] <= 15 ? TRUE : FALSE;
}

BOOL EqualSid(PSID a, PSID b) {
  if (!IsValidSid(a) || !IsValidSid(b)) return fail(ERROR_INVALID_SID);
  SetLastError(ERROR_SUCCESS);
  DWORD n = sidLength(a);
  return n == sidLength(b) && std::memcmp(a, b, n) == 0 ? TRUE : FALSE;
}

DWORD GetLengthSid(PSID sid) {
  return IsValidSid(sid) ? sidLength(sid) : 0;
}

BOOL CopySid(DWORD destinationLength, PSID destination, PSID source) {
  if (!IsValidSid(source)) return fail(ERROR_INVALID_SID);
  DWORD n = sidLength(source);
  if (!destination || destinationLength < n) return fail(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(destination, source, n);
  return TRUE;
}

BOOL IsValidSecurityDescriptor(PSECURITY_DESCRIPTOR sd) {
  return validBlob(sd) ? TRUE : FALSE;
}

DWORD GetSecurityDescriptorLength(PSECURITY_DESCRIPTOR sd) {
  winsim::SecurityDescriptor parsed;
  if (!sd || !winsim::fromSelfRelative(sd, parsed)) return 0;
  return static_cast<DWORD>(winsim::toSelfRelative(parsed).size());
}

BOOL GetSecurityDescriptorControl(PSECURITY_DESCRIPTOR sd, PSECURITY_DESCRIPTOR_CONTROL control,
                                  LPDWORD revision) {
  if (!validBlob(sd) || !control || !revision) return fail(ERROR_INVALID_SECURITY_DESCR);
  auto* p = static_cast<const uint8_t*>(sd);
  std::memcpy(control, p + 2, 2);
  *revision = p[0];
  return TRUE;
}

BOOL GetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR sd, PSID* owner, LPBOOL defaulted) {
  if (!validBlob(sd) || !owner || !defaulted) return fail(ERROR_INVALID_SECURITY_DESCR);
  SECURITY_DESCRIPTOR_CONTROL c;
  std::memcpy(&c, static_cast<const uint8_t*>(sd) + 2, 2);
  *owner = const_cast<uint8_t*>(sdPart(sd, 4));
  *defaulted = (c & SE_OWNER_DEFAULTED) ? TRUE : FALSE;
  return TRUE;
}

BOOL GetSecurityDescriptorGroup(PSECURITY_DESCRIPTOR sd, PSID* group, LPBOOL defaulted) {
  if (!validBlob(sd) || !group || !defaulted) return fail(ERROR_INVALID_SECURITY_DESCR);
  SECURITY_DESCRIPTOR_CONTROL c;
  std::memcpy(&c, static_cast<const uint8_t*>(sd) + 2, 2);
  *group = const_cast<uint8_t*>(sdPart(sd, 8));
  *defaulted = (c & SE_GROUP_DEFAULTED) ? TRUE : FALSE;
  return TRUE;
}

BOOL GetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR sd, LPBOOL present, PACL* dacl,
                               LPBOOL defaulted) {
  if (!validBlob(sd) || !present || !dacl || !defaulted) return fail(ERROR_INVALID_SECURITY_DESCR);
  SECURITY_DESCRIPTOR_CONTROL c;
  std::memcpy(&c, static_cast<const uint8_t*>(sd) + 2, 2);
  *present = (c & SE_DACL_PRESENT) ? TRUE : FALSE;
  *dacl = *present ? reinterpret_cast<PACL>(const_cast<uint8_t*>(sdPart(sd, 16))) : nullptr;
  *defaulted = (*present && (c & SE_DACL_DEFAULTED)) ? TRUE : FALSE;
  return TRUE;
}

BOOL GetAclInformation(PACL acl, LPVOID information, DWORD length, ACL_INFORMATION_CLASS cls) {
  if (!acl || !information) return fail(ERROR_INVALID_PARAMETER);
  if (cls != AclSizeInformation) return fail(ERROR_INVALID_PARAMETER);
  if (length < sizeof(ACL_SIZE_INFORMATION)) return fail(ERROR_INSUFFICIENT_BUFFER);
  auto* p = reinterpret_cast<const uint8_t*>(acl);
  size_t used = 8;
  for (WORD n = 0; n < acl->AceCount; ++n) {
    uint16_t aceSize;
    std::memcpy(&aceSize, p + used + 2, 2);
    used += aceSize;
  }
  ACL_SIZE_INFORMATION info{acl->AceCount, static_cast<DWORD>(used),
                            static_cast<DWORD>(acl->AclSize > used ? acl->AclSize - used : 0)};
  std::memcpy(information, &info, sizeof info);
  return TRUE;
}

BOOL GetAce(PACL acl, DWORD index, LPVOID* ace) {
  if (!acl || !ace || index >= acl->AceCount) return fail(ERROR_INVALID_PARAMETER);
  auto* p = reinterpret_cast<uint8_t*>(acl);
  size_t off = 8;
  for (DWORD n = 0; n < index; ++n) {
    uint16_t aceSize;
    std::memcpy(&aceSize, p + off + 2, 2);
    off += aceSize;
  }
  *ace = p + off;
  return TRUE;
}

DWORD GetSecurityInfo(HANDLE handle, SE_OBJECT_TYPE type, SECURITY_INFORMATION info, PSID* owner,
                      PSID* group, PACL* dacl, PACL* sacl, PSECURITY_DESCRIPTOR* descriptor) {
  if (type != SE_KERNEL_OBJECT && type != SE_FILE_OBJECT) return ERROR_INVALID_PARAMETER;
  auto object = winsim::lookupHandle(handle);
  if (!object) return ERROR_INVALID_HANDLE;
  auto* securable = dynamic_cast<winsim::Securable*>(object.get());
  if (!securable) return ERROR_INVALID_HANDLE;
  auto text = securable->securityDescriptorText();
  if (!text) return ERROR_INVALID_HANDLE;
  winsim::SecurityDescriptor full, part;
  DWORD error = 0;
  if (!winsim::parseSddl(*text, full, error)) return ERROR_INVALID_SECURITY_DESCR;
  part.control =
      full.control & ~(SE_SACL_PROTECTED | SE_SACL_AUTO_INHERITED | SE_SACL_AUTO_INHERIT_REQ);
  uint16_t defaulted = securable->defaultedControl();
  if (info & OWNER_SECURITY_INFORMATION) part.control |= defaulted & SE_OWNER_DEFAULTED;
  if (info & GROUP_SECURITY_INFORMATION) part.control |= defaulted & SE_GROUP_DEFAULTED;
  if (info & DACL_SECURITY_INFORMATION) part.control |= defaulted & SE_DACL_DEFAULTED;
  if (info & OWNER_SECURITY_INFORMATION) part.owner = full.owner;
  if (info & GROUP_SECURITY_INFORMATION) part.group = full.group;
  if (info & DACL_SECURITY_INFORMATION) {
    part.daclPresent = full.daclPresent;
    part.dacl = full.dacl;
  } else {
    part.control &= ~(SE_DACL_PROTECTED | SE_DACL_AUTO_INHERITED | SE_DACL_AUTO_INHERIT_REQ);
  }
  if (info & SACL_SECURITY_INFORMATION) {
    part.control |=
        full.control & (SE_SACL_PROTECTED | SE_SACL_AUTO_INHERITED | SE_SACL_AUTO_INHERIT_REQ);
    part.saclPresent = full.saclPresent;
    part.sacl = full.sacl;
  }
  // Without the descriptor the caller could never free the block.
  if (!descriptor) return ERROR_INVALID_PARAMETER;
  auto blob = winsim::toSelfRelative(part);
  void* p = winsim::localAllocCopy(blob.data(), blob.size());
  if (!p) return 8;
  if (owner) *owner = const_cast<uint8_t*>(sdPart(p, 4));
  if (group) *group = const_cast<uint8_t*>(sdPart(p, 8));
  if (dacl) *dacl = reinterpret_cast<PACL>(const_cast<uint8_t*>(sdPart(p, 16)));
  if (sacl) *sacl = reinterpret_cast<PACL>(const_cast<uint8_t*>(sdPart(p, 12)));
  *descriptor = p;
  return ERROR_SUCCESS;
}

}  // namespace win
