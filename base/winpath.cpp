#include "base/winpath.h"

#include <vector>

#include "base/utf16.h"

namespace base::winpath {
namespace {

bool isSlash(char c) {
  return c == '\\' || c == '/';
}

size_t volumeNameLen(std::string_view p) {
  if (p.size() < 2) return 0;
  char c = p[0];
  if (p[1] == ':' && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return 2;
  size_t l = p.size();
  // \\server\share: the server part may not be empty or start a device path.
  if (l >= 5 && isSlash(p[0]) && isSlash(p[1]) && !isSlash(p[2]) && p[2] != '.') {
    for (size_t n = 3; n < l - 1; ++n) {
      if (isSlash(p[n])) {
        ++n;
        if (isSlash(p[n]) || p[n] == '.') break;
        for (; n < l; ++n) {
          if (isSlash(p[n])) break;
        }
        return n;
      }
    }
  }
  return 0;
}

char32_t foldRune(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 0x20 : c;
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 0x20;
  if (c == 0x178) return 0xFF;
  if (c == 0x17F) return 's';
  if (c >= 0x100 && c <= 0x137 && c != 0x130) return c | 1;
  if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c & 1) ? c + 1 : c;
  if (c >= 0x14A && c <= 0x177) return c | 1;
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 0x20;
  if (c == 0x3C2) return 0x3C3;  // final sigma
  if (c >= 0x400 && c <= 0x40F) return c + 0x50;
  if (c >= 0x410 && c <= 0x42F) return c + 0x20;
  if ((c >= 0x460 && c <= 0x481) || (c >= 0x48A && c <= 0x4BF) || (c >= 0x4D0 && c <= 0x52F)) {
    return c | 1;
  }
  if (c == 0x4C0) return 0x4CF;
  if (c >= 0x4C1 && c <= 0x4CE) return (c & 1) ? c + 1 : c;
  return c;
}

// Folded code points of s; bytes that are not UTF-8 are kept as themselves
// above the Unicode range so they only match the same byte.
std::vector<char32_t> folded(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    size_t n = decodeUtf8(s, i, cp);
    if (n == 0) {
      out.push_back(0x110000 + static_cast<unsigned char>(s[i]));
      ++i;
    } else {
      out.push_back(foldRune(cp));
      i += n;
    }
  }
  return out;
}

std::string fromSlash(std::string s) {
  for (char& c : s)
    if (c == '/') c = '\\';
  return s;
}

}  // namespace

std::string volumeName(std::string_view p) {
  return fromSlash(std::string(p.substr(0, volumeNameLen(p))));
}

bool isAbs(std::string_view p) {
  size_t l = volumeNameLen(p);
  if (l == 0) return false;
  if (isSlash(p[0]) && isSlash(p[1])) return true;
  p = p.substr(l);
  return !p.empty() && isSlash(p[0]);
}

std::string clean(std::string_view original) {
  size_t volLen = volumeNameLen(original);
  std::string_view path = original.substr(volLen);
  if (path.empty()) {
    if (volLen > 1 && isSlash(original[0]) && isSlash(original[1])) {
      return fromSlash(std::string(original));
    }
    std::string out(original);
    out += '.';
    return out;
  }
  bool rooted = isSlash(path[0]);
  size_t n = path.size();
  std::string out;
  size_t r = 0, dotdot = 0;
  if (rooted) {
    out += '\\';
    r = dotdot = 1;
  }
  while (r < n) {
    if (isSlash(path[r])) {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || isSlash(path[r + 1]))) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || isSlash(path[r + 2]))) {
      r += 2;
      if (out.size() > dotdot) {
        out.pop_back();
        while (out.size() > dotdot && !isSlash(out.back())) out.pop_back();
        if (out.size() > dotdot && isSlash(out.back())) out.pop_back();
      } else if (!rooted) {
        if (!out.empty()) out += '\\';
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '\\';
      // A relative "a\..\c:" must not turn into the drive "c:".
      if (out.empty() && volLen == 0) {
        for (size_t i = r; i < n && !isSlash(path[i]); ++i) {
          if (path[i] == ':') {
            out.push_back('.');
            out.push_back('\\');
            break;
          }
        }
      }
      for (; r < n && !isSlash(path[r]); ++r) out += path[r];
    }
  }
  if (out.empty()) out.push_back('.');
  std::string result(original.substr(0, volLen));
  result.append(out);
  return fromSlash(std::move(result));
}

std::string base(std::string_view p) {
  if (p.empty()) return ".";
  while (!p.empty() && isSlash(p.back())) p.remove_suffix(1);
  p = p.substr(volumeNameLen(p));
  size_t i = p.size();
  while (i > 0 && !isSlash(p[i - 1])) --i;
  p = p.substr(i);
  if (p.empty()) return "\\";
  return std::string(p);
}

std::string dir(std::string_view p) {
  size_t volLen = volumeNameLen(p);
  size_t i = p.size();
  while (i > volLen && !isSlash(p[i - 1])) --i;
  std::string d = clean(p.substr(volLen, i - volLen));
  std::string result = volumeName(p);
  if (d == "." && volLen > 2) return result;
  result.append(d);
  return result;
}

std::string ext(std::string_view p) {
  for (size_t i = p.size(); i > 0 && !isSlash(p[i - 1]); --i) {
    if (p[i - 1] == '.') return std::string(p.substr(i - 1));
  }
  return "";
}

std::string join(std::initializer_list<std::string_view> parts) {
  std::string b;
  char last = 0;
  for (std::string_view e : parts) {
    if (b.empty()) {
      // First non-empty part goes in unchanged.
    } else if (isSlash(last)) {
      // No "\\" from parts that were not UNC.
      while (!e.empty() && isSlash(e.front())) e.remove_prefix(1);
    } else if (last == ':') {
      // "C:" + "f" stays drive-relative: "C:f".
    } else {
      b += '\\';
      last = '\\';
    }
    if (!e.empty()) {
      b += e;
      last = e.back();
    }
  }
  if (b.empty()) return "";
  return clean(b);
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a == b) return true;
  return folded(a) == folded(b);
}

std::string toLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    size_t n = decodeUtf8(s, i, cp);
    if (n == 0) {
      out += s[i];
      ++i;
    } else {
      appendUtf8(out, foldRune(cp));
      i += n;
    }
  }
  return out;
}

bool hasPrefixFold(std::string_view p, std::string_view prefix) {
  auto fp = folded(p);
  auto fx = folded(prefix);
  if (fx.size() > fp.size()) return false;
  return std::equal(fx.begin(), fx.end(), fp.begin());
}

}  // namespace base::winpath
