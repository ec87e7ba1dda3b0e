#include "vpn/client/cmd/tessaline/diag/diagnostic_windows.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include <re2/re2.h>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "base/utf16.h"
#include "platform/win/processenv.h"
#include "platform/win/processthreadsapi.h"
#include "platform/win/shlobj.h"
#include "platform/win/sysinfoapi.h"
#include "tessaline/build_config.h"
#include "vpn/client/cmd/tessaline/common/appdata.h"
#include "vpn/client/cmd/tessaline/common/local_files.h"
#include "vpn/client/cmd/tessaline/common/local_time.h"
#include "vpn/client/cmd/tessaline/diag/dns_routing_log_windows.h"

namespace tessaline {
namespace {

namespace fs = std::filesystem;
using diagdetail::toValidUtf8;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

constexpr int64_t kRotateBytes = 524288;
constexpr size_t kMaxLineBytes = 4096;
constexpr size_t kCutLineBytes = 4093;
constexpr std::string_view kPreviousMarker = "--- previous rotated diagnostic context ---";
// A stored log is never larger than a rotation plus a line unless someone
// else grew it; only its end matters for the export.
constexpr int64_t kMaxStoredLogRead = 16 << 20;

// ---------------------------------------------------------------------------
// Redaction expressions, compiled once per process.

struct Expressions {
  RE2 pem{
      R"re((?is)-----BEGIN[ \t]+[a-z0-9][a-z0-9 -]*-----.*?(?:-----END[ \t]+[a-z0-9][a-z0-9 -]*-----|\z))re"};
  RE2 url{R"re((?i)\b[a-z][a-z0-9+.-]*://[^\s<>"']+)re"};
  RE2 authorization{
      R"re((?i)(\b(?:proxy[-_ ]?)?authorization\b["']?(?:[ \t]*[:=][ \t]*|[ \t]+)["']?(?:bearer|basic)[ \t]+)(?:[a-z0-9._~+/=-]+|\[REDACTED\]))re"};
  RE2 bearer{R"re((?i)(\bbearer[ \t]+)(?:[a-z0-9._~+/=-]+|\[REDACTED\]))re"};
  RE2 cookie{R"re((?im)(\b(?:set-cookie|cookie)\b[ \t]*:[ \t]*)(?:\[REDACTED\]|[^\r\n]*))re"};
  RE2 compactToken{R"re(\b[A-Za-z0-9_-]+(?:\.[A-Za-z0-9_-]*){2,4})re"};
  RE2 hostName{
      R"re((?i)\b(?:[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?\.)+[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?\b)re"};
  RE2 duration{R"re((?i)^\d+(?:\.\d+)?(?:ns|us|ms|s|m|h)$)re"};
  RE2 profilePath{
      R"re((?i)(?:(?:[a-z]:|\\\\[^\\/\s]+)[\\/](?:users|documents and settings|profiles)[\\/])[^\\/\r\n\t"'<>|]+)re"};
  RE2 executablePath{
      R"re((?i)(?:\b[a-z]:[\\/]|\\\\[^\\/\r\n\t"'<>|]+[\\/][^\\/\r\n\t"'<>|]+[\\/])(?:[^\\/\r\n\t"'<>|]*[\\/])*[^\\/\r\n\t"'<>|]*\.exe\b)re"};
  RE2 secretPair{
      R"re((?i)(\b(?:password|passwd|pwd|passphrase|secret|token|[a-z0-9][a-z0-9._-]*[_ -]+token|access[_ -]?token|refresh[_ -]?token|account[_ -]?token|resolver[_ -]?token|device[_ -]?token|api[_ -]?key|client[_ -]?secret|private[_ -]?keys?|[a-z0-9][a-z0-9._-]*[_ -]+private[_ -]?keys?|wg[_ -]?private[_ -]?key|device[_ -]?private[_ -]?key|client[_ -]?private[_ -]?key|hysteria(?:2)?[_ -]?auth|(?:hysteria(?:2)?[_ -]?)?salamander[_ -]?password|reality[_ -]?(?:uuid|short[_ -]?id)|cookies?|set[_ -]?cookie)\b["']?\s*[:=]\s*)(?:\[REDACTED\]|\[[^\]\r\n]*\]|\{[^}\r\n]*\}|"(?:\\.|[^"\\\r\n])*"|'(?:\\.|[^'\\\r\n])*'|[^\s,;}\]&]+))re"};
};

const Expressions& expressions() {
  static const Expressions* compiled = new Expressions();
  return *compiled;
}
// Compile at start, not on the first line.
[[maybe_unused]] const Expressions& compiledAtStart = expressions();

// ---------------------------------------------------------------------------
// Cheap tests that rule an expression out before it runs. They are exact
// necessary conditions: under (?i) only U+212A and U+017F fold to ASCII
// letters, so a text holding neither can be searched byte-wise.

// The words the expressions cannot match without, lowered.
constexpr std::string_view kNeedles[] = {
    "-----begin", "://",    "authorization", "bearer",   "cookie", "pass",
    "pwd",        "secret", "token",         "key",      "auth",   "uuid",
    "reality",    "users",  "documents",     "profiles", ".exe"};
constexpr size_t kNeedleCount = std::size(kNeedles);

constexpr size_t needle(std::string_view word) {
  for (size_t i = 0; i < kNeedleCount; ++i) {
    if (kNeedles[i] == word) return i;
  }
  throw "not a needle";  // compile-time only
}

struct Shape {
  std::string lower;  // ASCII letters lowered
  bool foldsToAscii = false;
  size_t dots = 0;
  uint32_t found = 0;  // bit i: kNeedles[i] occurs
};

Shape shapeOf(std::string_view text) {
  // Needles by their first byte, so that one pass finds them all.
  static const auto firstBytes = [] {
    std::array<uint32_t, 256> t{};
    for (size_t i = 0; i < kNeedleCount; ++i) {
      t[static_cast<unsigned char>(kNeedles[i][0])] |= 1u << i;
    }
    return t;
  }();
  Shape s;
  s.lower.resize(text.size());
  char* lower = s.lower.data();
  const size_t size = text.size();
  for (size_t i = 0; i < size; ++i) {
    char c = text[i];
    lower[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  for (size_t i = 0; i < size; ++i) {
    unsigned char c = static_cast<unsigned char>(lower[i]);
    s.dots += c == '.';
    uint32_t candidates = firstBytes[c] & ~s.found;
    // Every needle has three bytes or more; the next two rule most out.
    if (candidates == 0 || i + 2 >= size) continue;
    for (; candidates != 0; candidates &= candidates - 1) {
      size_t n = static_cast<size_t>(__builtin_ctz(candidates));
      std::string_view word = kNeedles[n];
      if (lower[i + 1] == word[1] && lower[i + 2] == word[2] && i + word.size() <= size &&
          std::memcmp(lower + i, word.data(), word.size()) == 0) {
        s.found |= 1u << n;
      }
    }
  }
  s.foldsToAscii = text.find("\xE2\x84\xAA") != std::string_view::npos ||
                   text.find("\xC5\xBF") != std::string_view::npos;
  return s;
}

bool containsBytes(std::string_view haystack, std::string_view needle) {
  return ::memmem(haystack.data(), haystack.size(), needle.data(), needle.size()) != nullptr;
}

bool isWordByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// A token whose header decodes to a JSON object starts a word with one of
// these pairs: the base64 of '{' or of JSON white space, followed by the
// high bits of white space, '"', '{' or '}'.
bool mayHoldCompactToken(std::string_view text, const Shape& s) {
  if (s.dots < 2) return false;
  static constexpr std::string_view kHeaderStarts[] = {
      "ew", "ey", "e3", "IA", "IC", "IH", "CX", "CQ", "CS", "Cn", "Cg", "Ci", "DX", "DQ", "DS"};
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    char c = text[i];
    if ((c != 'e' && c != 'I' && c != 'C' && c != 'D') || (i > 0 && isWordByte(text[i - 1]))) {
      continue;
    }
    for (std::string_view start : kHeaderStarts) {
      if (text.substr(i, 2) == start) return true;
    }
  }
  return false;
}

template <size_t... N>
bool mayHold(const Shape& s) {
  return s.foldsToAscii || (s.found & ((1u << N) | ...)) != 0;
}

// ---------------------------------------------------------------------------
// Replacement with Go's rules: non-overlapping leftmost matches, an empty
// match right after a match is not replaced, the search always advances.

// Appends src[begin, end) with every match inside it replaced; the text
// around the range still counts for \b and the anchors. False when nothing
// matched.
template <class Fn>
bool appendReplaced(const RE2& re, std::string_view src, size_t begin, size_t end, int groups,
                    Fn&& replace, std::string& out) {
  re2::StringPiece text(src.data(), src.size());
  re2::StringPiece m[4];
  int n = groups + 1;
  size_t searchPos = begin;
  size_t lastMatchEnd = begin;
  bool any = false;
  while (searchPos <= end) {
    if (!re.Match(text, searchPos, end, RE2::UNANCHORED, m, n)) break;
    size_t a = static_cast<size_t>(m[0].data() - src.data());
    size_t b = a + m[0].size();
    out.append(src.substr(lastMatchEnd, a - lastMatchEnd));
    if (b > lastMatchEnd || a == begin) replace(out, m);
    lastMatchEnd = b;
    any = true;
    char32_t cp = 0;
    size_t width = searchPos < end ? base::decodeUtf8(src, searchPos, cp) : 1;
    if (width == 0) width = 1;
    if (searchPos + width > b) {
      searchPos += width;
    } else if (searchPos + 1 > b) {
      ++searchPos;
    } else {
      searchPos = b;
    }
  }
  out.append(src.substr(lastMatchEnd, end - lastMatchEnd));
  return any;
}

template <class Fn>
std::string replaceAllFunc(const RE2& re, std::string_view src, int groups, Fn&& replace) {
  std::string out;
  out.reserve(src.size());
  if (!appendReplaced(re, src, 0, src.size(), groups, replace, out)) return std::string(src);
  return out;
}

std::string_view piece(const re2::StringPiece& p) {
  return std::string_view(p.data(), p.size());
}

// "${1}[REDACTED]"
std::string replaceKeepingFirstGroup(const RE2& re, std::string_view src) {
  return replaceAllFunc(re, src, 1, [](std::string& out, const re2::StringPiece* m) {
    out.append(piece(m[1]));
    out.append("[REDACTED]");
  });
}

std::string replaceWithMarker(const RE2& re, std::string_view src, std::string_view marker) {
  return replaceAllFunc(re, src, 0,
                        [&](std::string& out, const re2::StringPiece*) { out.append(marker); });
}

// Scheme, host and path stay; user information, query and fragment go.
std::string redactURL(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  size_t rest = scheme + 3;
  size_t end = url.find_first_of("?#", rest);
  if (end != std::string_view::npos) url = url.substr(0, end);
  size_t hostEnd = url.find_first_of("/\\", rest);
  std::string_view host =
      url.substr(rest, hostEnd == std::string_view::npos ? url.npos : hostEnd - rest);
  size_t at = host.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, rest));
  out.append(url.substr(rest + at + 1));
  return out;
}

int base64URLValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// Unpadded base64url; nullopt when it does not decode.
std::optional<std::string> decodeRawBase64URL(std::string_view s) {
  if (s.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(s.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    int v = base64URLValue(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

// A signed or encrypted compact token: 3 or 5 segments whose first one is a
// JSON header with "alg".
bool isCompactSignedToken(std::string_view token) {
  size_t segments = 1;
  for (char c : token) segments += c == '.';
  if (segments != 3 && segments != 5) return false;
  auto header = decodeRawBase64URL(token.substr(0, token.find('.')));
  if (!header) return false;
  // Only an object: no byte-order mark or other value may lead.
  size_t first = header->find_first_not_of(" \t\r\n");
  if (first == std::string::npos || (*header)[first] != '{') return false;
  nlohmann::json doc = nlohmann::json::parse(toValidUtf8(*header), nullptr, false);
  return !doc.is_discarded() && doc.is_object() && doc.contains("alg");
}

bool keepsAsHostLike(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return true;
  std::string_view label = name.substr(dot + 1);
  char lower[8];
  bool letter = false;
  for (size_t i = 0; i < label.size(); ++i) {
    char c = label[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    letter = letter || (c >= 'a' && c <= 'z');
    if (i < sizeof lower) lower[i] = c;
  }
  // Lower-cased, the Kelvin sign (a k to the expression) is a letter too.
  letter = letter || label.find("\xE2\x84\xAA") != std::string_view::npos;
  if (!letter) return true;  // addresses, version numbers
  static constexpr std::string_view kFileExtensions[] = {
      "db", "dll", "exe", "ini", "log", "sys", "txt", "xml", "yml", "conf", "json", "yaml"};
  if (label.size() <= sizeof lower) {
    std::string_view lowered(lower, label.size());
    for (std::string_view ext : kFileExtensions) {
      if (lowered == ext) return true;  // file names
    }
  }
  // Durations such as 1.5s or 2.25h; they all start with a digit.
  return name[0] >= '0' && name[0] <= '9' &&
         RE2::PartialMatch(re2::StringPiece(name.data(), name.size()), expressions().duration);
}

bool isAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool isHostByte(char c) {
  return isAsciiAlnum(c) || c == '-' || c == '.';
}

// A run of letters, digits, '-' and '.' that the host-name expression
// matches whole: word boundaries at both ends and at least two labels of 1
// to 63 characters, each starting and ending with a letter or digit.
bool isWholeHostName(std::string_view text, size_t begin, size_t end) {
  if ((begin > 0 && isWordByte(text[begin - 1])) || (end < text.size() && isWordByte(text[end]))) {
    return false;
  }
  size_t labels = 0;
  for (size_t i = begin;;) {
    size_t dot = text.find('.', i);
    if (dot == std::string_view::npos || dot > end) dot = end;
    if (dot == i || dot - i > 63 || !isAsciiAlnum(text[i]) || !isAsciiAlnum(text[dot - 1])) {
      return false;
    }
    ++labels;
    if (dot == end) break;
    i = dot + 1;
  }
  return labels >= 2;
}

std::string_view redactDiagnosticDomain(std::string_view name) {
  return keepsAsHostLike(name) ? name : std::string_view("[DOMAIN]");
}

// The host-name step. A match never leaves a run of letters, digits, '-'
// and '.', so each run is handled alone: a plain host name directly, any
// other run by the expression. Case folding beyond ASCII needs the
// expression everywhere.
std::string redactDomains(std::string_view text, bool foldsToAscii) {
  const RE2& re = expressions().hostName;
  auto replace = [](std::string& out, const re2::StringPiece* m) {
    out.append(redactDiagnosticDomain(piece(m[0])));
  };
  if (foldsToAscii) return replaceAllFunc(re, text, 0, replace);
  std::string out;
  out.reserve(text.size());
  size_t copied = 0;
  for (size_t i = 0; i < text.size();) {
    if (!isHostByte(text[i])) {
      ++i;
      continue;
    }
    size_t begin = i;
    bool dotted = false;
    for (; i < text.size() && isHostByte(text[i]); ++i) {
      if (text[i] == '.') dotted = true;
    }
    if (!dotted) continue;
    out.append(text.substr(copied, begin - copied));
    if (isWholeHostName(text, begin, i)) {
      out.append(redactDiagnosticDomain(text.substr(begin, i - begin)));
    } else {
      appendReplaced(re, text, begin, i, 0, replace, out);
    }
    copied = i;
  }
  out.append(text.substr(copied));
  return out;
}

// ---------------------------------------------------------------------------
// Process state and hooks.

struct diagnosticRateLog {
  std::optional<std::chrono::steady_clock::time_point> last;
  int64_t suppressed = 0;
};

struct ProfilePrefixes {
  std::vector<std::string> prefixes;
  std::vector<std::unique_ptr<RE2>> compiled;
  // The prefix lowered when it is ASCII, so that most texts are ruled out
  // without the expression; empty otherwise.
  std::vector<std::string> asciiLower;
};

// Process-wide state, never destroyed, so that threads still logging while
// the process ends find it intact.
struct LogState {
  std::mutex hooksMu;
  std::shared_ptr<const diagnosticLogHooks> hooks;
  std::mutex prefixesMu;
  std::shared_ptr<const ProfilePrefixes> prefixes;
  std::mutex roleMu;
  std::string role = "app";
  // Serialises rotation, appends and the export within the process.
  std::mutex logMu;
  std::mutex rateMu;
  std::map<std::string, diagnosticRateLog, std::less<>> rateTable;
};

LogState& logState() {
  static LogState* state = new LogState();
  return *state;
}

// %USERPROFILE% as the environment has it ("" when unset), then the
// profile folder the system knows.
std::vector<std::string> realUserProfiles() {
  std::vector<std::string> out;
  std::u16string name = u"%USERPROFILE%";
  std::u16string buf(win::ExpandEnvironmentStringsW(name.c_str(), nullptr, 0), u'\0');
  if (!buf.empty() && win::ExpandEnvironmentStringsW(name.c_str(), buf.data(),
                                                     static_cast<win::DWORD>(buf.size())) != 0) {
    std::u16string value(buf.c_str());
    out.emplace_back(value == name ? "" : base::fromUtf16(value));
  } else {
    out.emplace_back("");
  }
  win::PWSTR known = nullptr;
  bool found = win::SHGetKnownFolderPath(win::FOLDERID_Profile, win::KF_FLAG_DEFAULT, nullptr,
                                         &known) == win::S_OK;
  out.emplace_back(found ? base::fromUtf16(known) : "");
  win::CoTaskMemFree(known);
  return out;
}

diagnosticLogHooks withDefaults(diagnosticLogHooks h) {
  if (!h.now) h.now = [] { return system_clock::now(); };
  if (!h.zoneOffset) h.zoneOffset = localZoneOffset;
  if (!h.folder) h.folder = appDataDir;
  if (!h.userProfiles) h.userProfiles = realUserProfiles;
  if (!h.rateLimitNow) h.rateLimitNow = [] { return std::chrono::steady_clock::now(); };
  return h;
}

std::shared_ptr<const diagnosticLogHooks> hooks() {
  LogState& st = logState();
  std::lock_guard lock(st.hooksMu);
  if (!st.hooks) st.hooks = std::make_shared<const diagnosticLogHooks>(withDefaults({}));
  return st.hooks;
}

// ---------------------------------------------------------------------------
// Profile prefixes: each replaced ignoring case, literally. The compiled
// forms are kept while the prefixes stay the same.

std::vector<std::string> diagnosticUserProfilePrefixes(const std::vector<std::string>& sources) {
  std::vector<std::string> out;
  for (const std::string& raw : sources) {
    std::string_view p = base::trimSpace(raw);
    while (!p.empty() && (p.back() == '\\' || p.back() == '/')) p.remove_suffix(1);
    if (p.empty()) continue;
    out.emplace_back(p);
    std::string slashed(p);
    for (char& c : slashed) {
      if (c == '\\') c = '/';
    }
    out.push_back(std::move(slashed));
    if (out.size() >= 4) break;
  }
  return out;
}

std::shared_ptr<const ProfilePrefixes> compiledPrefixes(std::vector<std::string> prefixes) {
  LogState& st = logState();
  std::lock_guard lock(st.prefixesMu);
  if (st.prefixes && st.prefixes->prefixes == prefixes) return st.prefixes;
  auto fresh = std::make_shared<ProfilePrefixes>();
  for (const std::string& p : prefixes) {
    RE2::Options opts;
    opts.set_case_sensitive(false);
    opts.set_literal(true);
    opts.set_log_errors(false);
    fresh->compiled.push_back(std::make_unique<RE2>(p, opts));
    std::string lower;
    for (char c : p) {
      if (static_cast<unsigned char>(c) >= 0x80) {
        lower.clear();
        break;
      }
      lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    fresh->asciiLower.push_back(std::move(lower));
  }
  fresh->prefixes = std::move(prefixes);
  st.prefixes = fresh;
  return fresh;
}

std::string replaceProfilePrefixes(std::string text, Shape shape) {
  auto prefixes = compiledPrefixes(diagnosticUserProfilePrefixes(hooks()->userProfiles()));
  for (size_t i = 0; i < prefixes->compiled.size(); ++i) {
    const std::string& lower = prefixes->asciiLower[i];
    if (!lower.empty() && !shape.foldsToAscii && !containsBytes(shape.lower, lower)) {
      continue;
    }
    if (!prefixes->compiled[i]->ok()) continue;
    std::string next = replaceWithMarker(*prefixes->compiled[i], text, "[USERPROFILE]");
    if (next != text) {
      text = std::move(next);
      shape = shapeOf(text);
    }
  }
  return text;
}

// ---------------------------------------------------------------------------
// The pipeline.

// The width of the white-space character at i, 0 when there is none there.
size_t spaceWidth(std::string_view text, size_t i) {
  unsigned char c = static_cast<unsigned char>(text[i]);
  if (c < 0x80) return (c == ' ' || (c >= '\t' && c <= '\r')) ? 1 : 0;
  char32_t cp = 0;
  size_t n = base::decodeUtf8(text, i, cp);
  return (n != 0 && base::isSpaceRune(cp)) ? n : 0;
}

// One line with single blanks; valid UTF-8 in, valid UTF-8 out.
std::string flatten(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (size_t w = spaceWidth(text, i)) {
      i += w;
      continue;
    }
    size_t word = i;
    while (i < text.size() && spaceWidth(text, i) == 0) ++i;
    if (!out.empty()) out += ' ';
    out.append(text.substr(word, i - word));
  }
  return out;
}

std::string capLine(std::string text) {
  if (text.size() <= kMaxLineBytes) return text;
  size_t cut = kCutLineBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  text.append("\xE2\x80\xA6");  // …
  return text;
}

std::string runPipeline(std::string_view message, bool redactHostNames) {
  const Expressions& ex = expressions();
  std::string text = toValidUtf8(message);
  Shape shape = shapeOf(text);
  // Runs one step when its test allows; a step that changed the text makes
  // the tests of the later steps look at the new text.
  auto step = [&](bool may, auto&& redact) {
    if (!may) return;
    std::string next = redact(text);
    if (next != text) {
      text = std::move(next);
      shape = shapeOf(text);
    }
  };

  step(mayHold<needle("-----begin")>(shape),
       [&](const std::string& t) { return replaceWithMarker(ex.pem, t, "[REDACTED]"); });
  step(mayHold<needle("://")>(shape), [&](const std::string& t) {
    return replaceAllFunc(ex.url, t, 0, [](std::string& out, const re2::StringPiece* m) {
      out.append(redactURL(piece(m[0])));
    });
  });
  step(mayHold<needle("authorization")>(shape),
       [&](const std::string& t) { return replaceKeepingFirstGroup(ex.authorization, t); });
  step(mayHold<needle("bearer")>(shape),
       [&](const std::string& t) { return replaceKeepingFirstGroup(ex.bearer, t); });
  step(mayHold<needle("cookie")>(shape),
       [&](const std::string& t) { return replaceKeepingFirstGroup(ex.cookie, t); });
  step(mayHold<needle("pass"), needle("pwd"), needle("secret"), needle("token"), needle("key"),
               needle("auth"), needle("uuid"), needle("reality"), needle("cookie")>(shape),
       [&](const std::string& t) { return replaceKeepingFirstGroup(ex.secretPair, t); });
  step(mayHoldCompactToken(text, shape), [&](const std::string& t) {
    return replaceAllFunc(ex.compactToken, t, 0, [](std::string& out, const re2::StringPiece* m) {
      std::string_view token = piece(m[0]);
      out.append(isCompactSignedToken(token) ? "[REDACTED]" : token);
    });
  });
  step(true, [&](const std::string& t) { return replaceProfilePrefixes(t, shape); });
  step(mayHold<needle("users"), needle("documents"), needle("profiles")>(shape),
       [&](const std::string& t) { return replaceWithMarker(ex.profilePath, t, "[USERPROFILE]"); });
  step(mayHold<needle(".exe")>(shape), [&](const std::string& t) {
    return replaceAllFunc(ex.executablePath, t, 0, [](std::string& out, const re2::StringPiece* m) {
      std::string_view path = piece(m[0]);
      size_t sep = path.find_last_of("\\/");
      out.append("[APP_PATH]\\");
      out.append(sep == std::string_view::npos ? path : path.substr(sep + 1));
    });
  });
  // The last step: no later test needs its shape.
  if (redactHostNames && shape.dots >= 1) text = redactDomains(text, shape.foldsToAscii);
  return capLine(flatten(text));
}

// Each stored line again through the pipeline; PEM blocks that span stored
// lines first.
std::string sanitizeLines(std::string_view data, bool redactHostNames, bool wholeTextPEM) {
  if (data.empty()) return std::string();
  std::string text = toValidUtf8(data);
  if (wholeTextPEM) text = replaceWithMarker(expressions().pem, text, "[REDACTED]");
  std::string out;
  out.reserve(text.size());
  size_t start = 0;
  for (;;) {
    size_t lf = text.find('\n', start);
    std::string_view line(text.data() + start,
                          (lf == std::string::npos ? text.size() : lf) - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (start != 0) out.append("\r\n");
    out.append(runPipeline(line, redactHostNames));
    if (lf == std::string::npos) break;
    start = lf + 1;
  }
  return out;
}

std::string sanitizeDiagnosticLog(std::string_view data) {
  return sanitizeLines(data, true, true);
}

// ---------------------------------------------------------------------------
// Writing.

std::string currentRole() {
  LogState& st = logState();
  std::lock_guard lock(st.roleMu);
  return st.role;
}

std::string joinPath(const std::string& dir, std::string_view name) {
  return (fs::path(dir) / std::string(name)).string();
}

std::string computerName() {
  std::u16string buf(win::MAX_COMPUTERNAME_LENGTH + 1, u'\0');
  for (int attempt = 0; attempt < 3; ++attempt) {
    win::DWORD size = static_cast<win::DWORD>(buf.size());
    if (win::GetComputerNameW(buf.data(), &size)) {
      buf.resize(size);
      return base::fromUtf16(buf);
    }
    if (win::GetLastError() != win::ERROR_BUFFER_OVERFLOW) return std::string();
    buf.assign(size, u'\0');
  }
  return std::string();
}

void appendLine(const std::string& path, const std::string& line) {
  std::lock_guard lock(logState().logMu);
  if (auto size = fileSize(path); size.ok() && *size >= kRotateBytes) {
    (void)moveFileReplacing(path, path + ".old");
  }
  // One append of the whole line, so lines of several processes never mix.
  (void)appendToFile(path, line);
}

}  // namespace

// ---------------------------------------------------------------------------

std::string diagdetail::toValidUtf8(std::string_view text) {
  size_t i = 0;
  char32_t cp = 0;
  for (; i < text.size(); ++i) {
    if (static_cast<unsigned char>(text[i]) >= 0x80) break;
  }
  if (i == text.size()) return std::string(text);
  std::string out(text.substr(0, i));
  bool inInvalid = false;
  while (i < text.size()) {
    size_t n = base::decodeUtf8(text, i, cp);
    if (n == 0) {
      if (!inInvalid) out.append("\xEF\xBF\xBD");
      inInvalid = true;
      ++i;
      continue;
    }
    inInvalid = false;
    out.append(text.substr(i, n));
    i += n;
  }
  return out;
}

std::string diagnosticLine(std::string_view message) {
  return runPipeline(message, true);
}

std::string dnsDiagnosticLine(std::string_view message) {
  return runPipeline(message, false);
}

std::string diagnosticTimestamp(system_clock::time_point t, seconds zoneOffset) {
  using namespace std::chrono;
  auto local = floor<seconds>(t) + zoneOffset;
  auto day = floor<days>(local);
  year_month_day ymd{day};
  hh_mm_ss<seconds> hms{local - day};
  std::string out =
      base::sprintf("%04d-%02d-%02dT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                    static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                    hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  if (zoneOffset == seconds(0)) return out + "Z";
  int64_t minutes = zoneOffset.count() / 60;
  char sign = '+';
  if (minutes < 0) sign = '-', minutes = -minutes;
  return out + base::sprintf("%c%02d:%02d", sign, minutes / 60, minutes % 60);
}

void setDiagnosticLogHooks(diagnosticLogHooks h) {
  auto filled = std::make_shared<const diagnosticLogHooks>(withDefaults(std::move(h)));
  {
    std::lock_guard lock(logState().hooksMu);
    logState().hooks = std::move(filled);
  }
  std::lock_guard lock(logState().rateMu);
  logState().rateTable.clear();
}

base::Result<std::string> diagdetail::logFolder() {
  return hooks()->folder();
}

base::Result<std::string> diagnosticLogPath() {
  auto dir = diagdetail::logFolder();
  if (!dir.ok()) return dir.error();
  return joinPath(*dir, "diagnostic.log");
}

void writeDiagnosticMessage(std::string_view message) {
  try {
    auto h = hooks();
    auto path = diagnosticLogPath();
    if (!path.ok()) return;
    auto now = h->now();
    std::string line = diagnosticTimestamp(now, h->zoneOffset(now));
    line += " [";
    line += currentRole();
    line += "] ";
    line += diagnosticLine(message);
    line += "\r\n";
    appendLine(*path, line);
  } catch (...) {
    // Logging never fails for its caller.
  }
}

void initDiagnosticLog(std::string_view role) {
  std::string_view trimmed = base::trimSpace(role);
  {
    std::lock_guard lock(logState().roleMu);
    logState().role = trimmed.empty() ? std::string("app") : std::string(trimmed);
  }
  auto session = std::chrono::duration_cast<nanoseconds>(hooks()->now().time_since_epoch());
  diagnosticLogf(
      "process started; diagnostic_schema=2 version=%s os=%s arch=%s pid=%d host=%s session=%d "
      "authenticode_required=false",
      build::kClientVersion, "windows", "amd64", win::GetCurrentProcessId(), computerName(),
      static_cast<int64_t>(session.count()));
}

std::optional<int64_t> diagdetail::passRateLimit(std::string_view key,
                                                 std::chrono::nanoseconds interval) {
  std::string_view trimmed = base::trimSpace(key);
  if (trimmed.empty() || interval <= nanoseconds(0)) return 0;
  auto now = hooks()->rateLimitNow();
  LogState& st = logState();
  std::lock_guard lock(st.rateMu);
  auto it = st.rateTable.find(trimmed);
  if (it == st.rateTable.end()) {
    it = st.rateTable.emplace(std::string(trimmed), diagnosticRateLog{}).first;
  }
  diagnosticRateLog& entry = it->second;
  if (entry.last && now - *entry.last < interval) {
    ++entry.suppressed;
    return std::nullopt;
  }
  int64_t previous = entry.suppressed;
  entry = diagnosticRateLog{now, 0};
  return previous;
}

base::Result<std::string> diagdetail::readFileTail(const std::string& path, int64_t maxBytes) {
  return tessaline::readFileTail(path, maxBytes);
}

std::string tailDiagnosticBytes(std::string_view data, int64_t limit) {
  if (limit < 1 || data.empty()) return std::string();
  if (static_cast<uint64_t>(limit) >= data.size()) return std::string(data);
  size_t start = data.size() - static_cast<size_t>(limit);
  while (start < data.size() && (static_cast<unsigned char>(data[start]) & 0xC0) == 0x80) ++start;
  size_t lf = data.find('\n', start);
  if (lf != std::string_view::npos && lf + 1 < data.size()) start = lf + 1;
  return std::string(data.substr(start));
}

namespace {

// Both generations of the log, without the journal; the caller holds the log lock.
base::Result<std::string> readLogGenerationsLocked(const std::string& path) {
  auto current = diagdetail::readFileTail(path, kMaxStoredLogRead);
  auto old = diagdetail::readFileTail(path + ".old", kMaxStoredLogRead);
  if (!current.ok() && !old.ok()) return current.error();

  std::string currentText = current.ok() ? sanitizeDiagnosticLog(*current) : std::string();
  std::string oldText = old.ok() ? sanitizeDiagnosticLog(*old) : std::string();
  if (static_cast<int64_t>(currentText.size()) > kDiagnosticExportBytes) {
    currentText = tailDiagnosticBytes(currentText, kDiagnosticExportBytes);
  }

  std::string result;
  int64_t room = kDiagnosticExportBytes - static_cast<int64_t>(kPreviousMarker.size() + 4) -
                 static_cast<int64_t>(currentText.size());
  if (old.ok() && !oldText.empty() &&
      static_cast<int64_t>(currentText.size()) < kDiagnosticExportBytes && room > 0) {
    if (static_cast<int64_t>(oldText.size()) > room) oldText = tailDiagnosticBytes(oldText, room);
    result.reserve(oldText.size() + kPreviousMarker.size() + 4 + currentText.size());
    result.append(oldText)
        .append("\r\n")
        .append(kPreviousMarker)
        .append("\r\n")
        .append(currentText);
  } else {
    result = std::move(currentText);
  }
  return result;
}

}  // namespace

base::Result<std::string> readDiagnosticLog() {
  bool logDNSRoutes = dnsRoutingLogExported();
  auto path = diagnosticLogPath();
  if (!path.ok()) return path.error();

  std::lock_guard lock(logState().logMu);
  auto log = readLogGenerationsLocked(*path);
  if (!log.ok()) return log.error();
  return appendDNSRoutingLog(std::move(*log), readDNSRoutingLogForExport(logDNSRoutes));
}

base::Result<std::string> readDiagnosticLogWithoutDNSJournal() {
  auto path = diagnosticLogPath();
  if (!path.ok()) return path.error();
  std::lock_guard lock(logState().logMu);
  return readLogGenerationsLocked(*path);
}

namespace diagdetail {
std::string sanitizeJournal(std::string_view data) {
  return sanitizeLines(data, false, false);
}

std::string hostNameStep(std::string_view text, bool expressionOnly) {
  return redactDomains(text, expressionOnly);
}
}  // namespace diagdetail

}  // namespace tessaline
