#include "base/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "base/hex.h"

namespace base {
namespace {

// Decodes one UTF-8 sequence; returns the code point and its length, or
// -1 with length 1 for an invalid byte.
std::pair<int32_t, size_t> decodeRune(std::string_view s, size_t i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  size_t n;
  int32_t cp;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4;
    cp = b0 & 0x07;
  } else {
    return {-1, 1};
  }
  if (i + n > s.size()) return {-1, 1};
  for (size_t k = 1; k < n; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {-1, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  // Overlong forms, surrogates and out-of-range values are invalid.
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) ||
      cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return {-1, 1};
  }
  return {cp, n};
}

// An approximation of Go's unicode.IsPrint for the ranges that matter here:
// controls, format characters and separators other than the ASCII space are
// escaped.
bool isPrintRune(int32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r < 0xA0) return false;
  if (r == 0xA0 || r == 0xAD || r == 0x1680) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r == 0xFEFF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if (r == 0xFFFE || r == 0xFFFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  if (r >= 0xF0000) return false;
  if (r == 0x3000) return false;
  return true;
}

void appendUnits(std::string& out, uint64_t v, int prec, bool trim) {
  // Writes v / 10^prec with up to prec fraction digits, dropping trailing zeros.
  std::string digits = std::to_string(v);
  if (prec > 0) {
    while (static_cast<int>(digits.size()) <= prec) digits.insert(digits.begin(), '0');
    std::string whole = digits.substr(0, digits.size() - prec);
    std::string frac = digits.substr(digits.size() - prec);
    if (trim) {
      while (!frac.empty() && frac.back() == '0') frac.pop_back();
    }
    out += whole;
    if (!frac.empty()) {
      out += '.';
      out += frac;
    }
  } else {
    out += digits;
  }
}

}  // namespace

std::chrono::nanoseconds roundDuration(std::chrono::nanoseconds d, std::chrono::nanoseconds m) {
  if (m.count() <= 0) return d;
  int64_t v = d.count(), u = m.count();
  int64_t r = v % u;
  if (v < 0) {
    r = -r;
    return std::chrono::nanoseconds(r + r < u ? v + r : v - (u - r));
  }
  return std::chrono::nanoseconds(r + r < u ? v - r : v + (u - r));
}

std::string durationString(std::chrono::nanoseconds d) {
  int64_t v = d.count();
  if (v == 0) return "0s";
  bool neg = v < 0;
  uint64_t u = neg ? static_cast<uint64_t>(-(v + 1)) + 1 : static_cast<uint64_t>(v);
  std::string out;
  if (u < 1000000000ULL) {
    // Sub-second: the largest unit that keeps a whole part.
    if (u < 1000ULL) {
      out = std::to_string(u) + "ns";
    } else if (u < 1000000ULL) {
      appendUnits(out, u, 3, true);
      out += "\xC2\xB5s";
    } else {
      appendUnits(out, u, 6, true);
      out += "ms";
    }
  } else {
    uint64_t secsTotal = u / 1000000000ULL;
    uint64_t nanos = u % 1000000000ULL;
    uint64_t hours = secsTotal / 3600;
    uint64_t mins = (secsTotal / 60) % 60;
    uint64_t secs = secsTotal % 60;
    if (hours > 0) out += std::to_string(hours) + "h";
    if (hours > 0 || mins > 0) out += std::to_string(mins) + "m";
    appendUnits(out, secs * 1000000000ULL + nanos, 9, true);
    out += "s";
  }
  return neg ? "-" + out : out;
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = decodeRune(s, i);
    if (r < 0) {
      auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kHexDigitsLower[b >> 4];
      out += kHexDigitsLower[b & 0xF];
      i += 1;
      continue;
    }
    switch (r) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (isPrintRune(r)) {
          out.append(s.substr(i, n));
        } else if (r < 0x80) {
          out += "\\x";
          out += kHexDigitsLower[(r >> 4) & 0xF];
          out += kHexDigitsLower[r & 0xF];
        } else if (r < 0x10000) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
          out += buf;
        } else {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(r));
          out += buf;
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

namespace fmtdetail {

void padTo(std::string& out, std::string_view text, const FormatSpec& spec) {
  size_t runes = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++runes;
  if (spec.width < 0 || runes >= static_cast<size_t>(spec.width)) {
    out.append(text);
    return;
  }
  size_t pad = static_cast<size_t>(spec.width) - runes;
  if (spec.minus) {
    out.append(text);
    out.append(pad, ' ');
  } else if (spec.zero) {
    // Zero padding goes after a sign.
    size_t signLen = (!text.empty() && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
    out.append(text.substr(0, signLen));
    out.append(pad, '0');
    out.append(text.substr(signLen));
  } else {
    out.append(pad, ' ');
    out.append(text);
  }
}

void formatString(std::string& out, std::string_view s, const FormatSpec& spec) {
  switch (spec.verb) {
    case 'v':
    case 's':
    case 'w': {
      std::string_view t = s;
      if (spec.precision >= 0) {
        // Precision counts runes.
        size_t i = 0;
        int n = 0;
        while (i < t.size() && n < spec.precision) {
          i += decodeRune(t, i).second;
          ++n;
        }
        t = t.substr(0, i);
      }
      FormatSpec p = spec;
      p.zero = false;
      padTo(out, t, p);
      return;
    }
    case 'q': {
      FormatSpec p = spec;
      p.zero = false;
      padTo(out, quote(s), p);
      return;
    }
    case 'x':
    case 'X': {
      const char* hex = spec.verb == 'x' ? kHexDigitsLower : kHexDigitsUpper;
      std::string t;
      for (unsigned char c : s) {
        t += hex[c >> 4];
        t += hex[c & 0xF];
      }
      padTo(out, t, spec);
      return;
    }
    default:
      badVerb(out, spec, "string", s);
  }
}

void formatUnsignedDigits(std::string& out, uint64_t v, bool neg, const FormatSpec& spec) {
  std::string t;
  int base = 10;
  const char* digits = kHexDigitsLower;
  switch (spec.verb) {
    case 'd':
    case 'v':
      break;
    case 'x':
      base = 16;
      break;
    case 'X':
      base = 16;
      digits = kHexDigitsUpper;
      break;
    case 'o':
      base = 8;
      break;
    case 'b':
      base = 2;
      break;
    case 'c': {
      // A rune.
      uint32_t r = static_cast<uint32_t>(v);
      if (r < 0x80) {
        t += static_cast<char>(r);
      } else if (r < 0x800) {
        t += static_cast<char>(0xC0 | (r >> 6));
        t += static_cast<char>(0x80 | (r & 0x3F));
      } else if (r < 0x10000) {
        t += static_cast<char>(0xE0 | (r >> 12));
        t += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
        t += static_cast<char>(0x80 | (r & 0x3F));
      } else {
        t += static_cast<char>(0xF0 | (r >> 18));
        t += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
        t += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
        t += static_cast<char>(0x80 | (r & 0x3F));
      }
      padTo(out, t, spec);
      return;
    }
    default:
      badVerb(out, spec, "int", std::to_string(v));
      return;
  }
  if (v == 0) t = "0";
  while (v > 0) {
    t.insert(t.begin(), digits[v % base]);
    v /= base;
  }
  if (spec.precision >= 0) {
    while (static_cast<int>(t.size()) < spec.precision) t.insert(t.begin(), '0');
  }
  if (spec.sharp && base == 16) t.insert(0, spec.verb == 'X' ? "0X" : "0x");
  if (spec.sharp && base == 8) t.insert(0, "0");
  if (neg) {
    t.insert(t.begin(), '-');
  } else if (spec.plus) {
    t.insert(t.begin(), '+');
  } else if (spec.space) {
    t.insert(t.begin(), ' ');
  }
  padTo(out, t, spec);
}

void formatSigned(std::string& out, int64_t v, const FormatSpec& spec) {
  bool neg = v < 0;
  uint64_t u = neg ? static_cast<uint64_t>(-(v + 1)) + 1 : static_cast<uint64_t>(v);
  if (spec.verb == 'q') {
    std::string r;
    formatUnsignedDigits(r, u, false, FormatSpec{.verb = 'c'});
    out += '\'' + r + '\'';
    return;
  }
  formatUnsignedDigits(out, u, neg, spec);
}

void formatUnsigned(std::string& out, uint64_t v, const FormatSpec& spec) {
  formatUnsignedDigits(out, v, false, spec);
}

void formatDouble(std::string& out, double v, const FormatSpec& spec) {
  std::string t;
  if (std::isnan(v)) {
    t = "NaN";
  } else if (std::isinf(v)) {
    t = v > 0 ? (spec.plus ? "+Inf" : "+Inf") : "-Inf";
    if (v > 0 && !spec.plus) t = "+Inf";
  } else {
    char buf[512];
    std::to_chars_result res{};
    switch (spec.verb) {
      case 'v':
      case 'g':
        if (spec.precision >= 0) {
          res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general,
                              spec.precision);
        } else {
          // Go's %v and %g: shortest form, exponent from 1e6 up or below 1e-4.
          double a = std::fabs(v);
          if (a != 0 && (a < 1e-4 || a >= 1e6)) {
            res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
          } else {
            res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
          }
        }
        break;
      case 'f':
      case 'F':
        res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed,
                            spec.precision < 0 ? 6 : spec.precision);
        break;
      case 'e':
        res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific,
                            spec.precision < 0 ? 6 : spec.precision);
        break;
      default:
        badVerb(out, spec, "float64", std::to_string(v));
        return;
    }
    t.assign(buf, res.ptr);
    // Go writes exponents with at least two digits: 1e+06, 1e-05.
    auto e = t.find('e');
    if (e != std::string::npos) {
      std::string mant = t.substr(0, e);
      std::string ex = t.substr(e + 1);
      char sign = '+';
      if (!ex.empty() && (ex[0] == '+' || ex[0] == '-')) {
        sign = ex[0];
        ex = ex.substr(1);
      }
      while (ex.size() < 2) ex.insert(ex.begin(), '0');
      t = mant + "e" + sign + ex;
    }
    if (spec.plus && v >= 0) t.insert(t.begin(), '+');
  }
  padTo(out, t, spec);
}

void formatBool(std::string& out, bool v, const FormatSpec& spec) {
  if (spec.verb == 'v' || spec.verb == 't') {
    padTo(out, v ? "true" : "false", spec);
  } else {
    badVerb(out, spec, "bool", v ? "true" : "false");
  }
}

void formatBytes(std::string& out, std::span<const uint8_t> b, const FormatSpec& spec) {
  if (spec.verb == 'x' || spec.verb == 'X' || spec.verb == 's' || spec.verb == 'q') {
    formatString(out, std::string_view(reinterpret_cast<const char*>(b.data()), b.size()), spec);
    return;
  }
  out += '[';
  for (size_t i = 0; i < b.size(); ++i) {
    if (i) out += ' ';
    formatUnsigned(out, b[i], FormatSpec{.verb = spec.verb == 'v' ? 'd' : spec.verb});
  }
  out += ']';
}

void badVerb(std::string& out, const FormatSpec& spec, std::string_view typeName,
             std::string_view valueText) {
  out += "%!";
  out += spec.verb;
  out += '(';
  out += typeName;
  out += '=';
  out += valueText;
  out += ')';
}

}  // namespace fmtdetail

void formatValue(std::string& out, const Error& e, const FormatSpec& spec) {
  std::string text = e ? e.message() : "<nil>";
  FormatSpec p = spec;
  if (p.verb == 'w') p.verb = 'v';
  fmtdetail::formatString(out, text, p);
}

std::string vformat(std::string_view fmt, std::span<const FormatArg> args,
                    std::vector<Error>* wrapped) {
  std::string out;
  out.reserve(fmt.size() + 16 * args.size());
  size_t argi = 0;
  size_t i = 0;
  while (i < fmt.size()) {
    size_t pct = fmt.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(fmt.substr(i));
      break;
    }
    out.append(fmt.substr(i, pct - i));
    i = pct + 1;
    if (i >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    FormatSpec spec;
    for (; i < fmt.size(); ++i) {
      char c = fmt[i];
      if (c == '-') {
        spec.minus = true;
      } else if (c == '+') {
        spec.plus = true;
      } else if (c == '#') {
        spec.sharp = true;
      } else if (c == '0') {
        spec.zero = true;
      } else if (c == ' ') {
        spec.space = true;
      } else {
        break;
      }
    }
    auto readNumber = [&](int& dst) {
      if (i < fmt.size() && fmt[i] == '*') {
        ++i;
        if (argi < args.size()) {
          std::string tmp;
          args[argi].fn(tmp, args[argi].ptr, FormatSpec{.verb = 'd'});
          ++argi;
          int n = 0;
          std::from_chars(tmp.data(), tmp.data() + tmp.size(), n);
          dst = n;
        }
        return;
      }
      int n = 0;
      bool any = false;
      while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
        n = n * 10 + (fmt[i] - '0');
        any = true;
        ++i;
      }
      if (any) dst = n;
    };
    readNumber(spec.width);
    if (i < fmt.size() && fmt[i] == '.') {
      ++i;
      spec.precision = 0;
      readNumber(spec.precision);
    }
    if (i >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    spec.verb = fmt[i++];
    if (spec.verb == '%') {
      out += '%';
      continue;
    }
    if (argi >= args.size()) {
      out += "%!";
      out += spec.verb;
      out += "(MISSING)";
      continue;
    }
    const FormatArg& a = args[argi++];
    if (spec.verb == 'T') {
      fmtdetail::formatString(out, a.type, FormatSpec{.verb = 's', .width = spec.width});
      continue;
    }
    if (spec.verb == 'w') {
      if (a.err) {
        if (wrapped && *a.err) wrapped->push_back(*a.err);
      } else {
        std::string v;
        a.fn(v, a.ptr, FormatSpec{});
        out += "%!w(";
        out += a.type;
        out += '=';
        out += v;
        out += ')';
        continue;
      }
    }
    a.fn(out, a.ptr, spec);
  }
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < args.size(); ++k) {
      if (k > argi) out += ", ";
      out += args[k].type;
      out += '=';
      args[k].fn(out, args[k].ptr, FormatSpec{});
    }
    out += ')';
  }
  return out;
}

}  // namespace base
