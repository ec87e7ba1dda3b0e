// Go-style text formatting: %v %s %d %x %X %t %q %w %T %f %g %e %c %%,
// with flags (-, +, #, 0, space), width and precision.
//
// Types format through formatValue(FormatState&, const T&, const FormatSpec&)
// found by argument-dependent lookup, or through a String() member (a Stringer).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace base {

struct FormatSpec {
  char verb = 'v';
  bool minus = false, plus = false, sharp = false, zero = false, space = false;
  int width = -1;
  int precision = -1;
};

// Durations print as Go prints them: 1h2m3.5s, 1m0s, 250ms, 1.5µs, 0s.
std::string durationString(std::chrono::nanoseconds d);
// Go's Duration.Round: to the nearest multiple of m, halves away from zero.
std::chrono::nanoseconds roundDuration(std::chrono::nanoseconds d, std::chrono::nanoseconds m);
// Go's strconv.Quote: double quotes, backslash escapes, printable UTF-8 kept.
std::string quote(std::string_view s);

namespace fmtdetail {
void padTo(std::string& out, std::string_view text, const FormatSpec& spec);
void formatString(std::string& out, std::string_view s, const FormatSpec& spec);
void formatSigned(std::string& out, int64_t v, const FormatSpec& spec);
void formatUnsigned(std::string& out, uint64_t v, const FormatSpec& spec);
void formatDouble(std::string& out, double v, const FormatSpec& spec);
void formatBool(std::string& out, bool v, const FormatSpec& spec);
void formatBytes(std::string& out, std::span<const uint8_t> b, const FormatSpec& spec);
void badVerb(std::string& out, const FormatSpec& spec, std::string_view typeName,
             std::string_view valueText);
}  // namespace fmtdetail

// Built-in formatters.
inline void formatValue(std::string& out, std::string_view s, const FormatSpec& spec) {
  fmtdetail::formatString(out, s, spec);
}
inline void formatValue(std::string& out, const std::string& s, const FormatSpec& spec) {
  fmtdetail::formatString(out, s, spec);
}
inline void formatValue(std::string& out, const char* s, const FormatSpec& spec) {
  fmtdetail::formatString(out, s ? std::string_view(s) : std::string_view("<nil>"), spec);
}
inline void formatValue(std::string& out, bool v, const FormatSpec& spec) {
  fmtdetail::formatBool(out, v, spec);
}
inline void formatValue(std::string& out, char v, const FormatSpec& spec) {
  fmtdetail::formatSigned(out, static_cast<unsigned char>(v), spec);
}
template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
void formatValue(std::string& out, T v, const FormatSpec& spec) {
  if constexpr (std::is_signed_v<T>) {
    fmtdetail::formatSigned(out, static_cast<int64_t>(v), spec);
  } else {
    fmtdetail::formatUnsigned(out, static_cast<uint64_t>(v), spec);
  }
}
template <class T>
  requires std::is_enum_v<T>
void formatValue(std::string& out, T v, const FormatSpec& spec) {
  formatValue(out, static_cast<std::underlying_type_t<T>>(v), spec);
}
template <class T>
  requires std::is_floating_point_v<T>
void formatValue(std::string& out, T v, const FormatSpec& spec) {
  fmtdetail::formatDouble(out, static_cast<double>(v), spec);
}
void formatValue(std::string& out, const Error& e, const FormatSpec& spec);
template <class Rep, class Period>
void formatValue(std::string& out, std::chrono::duration<Rep, Period> d, const FormatSpec& spec) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d);
  if (spec.verb == 'd') {
    fmtdetail::formatSigned(out, ns.count(), spec);
  } else {
    fmtdetail::formatString(out, durationString(ns), spec);
  }
}
inline void formatValue(std::string& out, const std::vector<uint8_t>& b, const FormatSpec& spec) {
  fmtdetail::formatBytes(out, b, spec);
}
inline void formatValue(std::string& out, std::span<const uint8_t> b, const FormatSpec& spec) {
  fmtdetail::formatBytes(out, b, spec);
}

template <class T>
concept Stringer = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string>;
};
template <Stringer T>
void formatValue(std::string& out, const T& v, const FormatSpec& spec) {
  fmtdetail::formatString(out, v.String(), spec);
}

template <class T>
void formatValue(std::string& out, const std::optional<T>& v, const FormatSpec& spec) {
  if (!v) {
    fmtdetail::formatString(out, "<nil>", spec);
  } else {
    formatValue(out, *v, spec);
  }
}

// Lists print as [a b c], each element under the same verb.
template <class T>
  requires(!std::is_same_v<T, uint8_t>)
void formatValue(std::string& out, const std::vector<T>& v, const FormatSpec& spec) {
  out += '[';
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ' ';
    FormatSpec inner = spec;
    inner.width = -1;
    if constexpr (std::is_same_v<T, bool>) {
      formatValue(out, static_cast<bool>(v[i]), inner);
    } else {
      formatValue(out, v[i], inner);
    }
  }
  out += ']';
}
template <class K, class V>
void formatValue(std::string& out, const std::map<K, V>& m, const FormatSpec& spec) {
  out += "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ' ';
    first = false;
    formatValue(out, k, spec);
    out += ':';
    formatValue(out, v, spec);
  }
  out += ']';
}

// Type name for %T.
template <class T>
std::string_view typeName() {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, std::string> || std::is_same_v<U, std::string_view> ||
                std::is_same_v<U, const char*> || std::is_same_v<U, char*>) {
    return "string";
  } else if constexpr (std::is_same_v<U, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<U, int> || std::is_same_v<U, long> ||
                       std::is_same_v<U, long long>) {
    return sizeof(U) == 8 ? "int64" : "int";
  } else if constexpr (std::is_same_v<U, unsigned> || std::is_same_v<U, unsigned long> ||
                       std::is_same_v<U, unsigned long long>) {
    return sizeof(U) == 8 ? "uint64" : "uint32";
  } else if constexpr (std::is_same_v<U, double>) {
    return "float64";
  } else if constexpr (std::is_same_v<U, Error>) {
    return "error";
  } else {
    return "value";
  }
}

struct FormatArg {
  const void* ptr;
  void (*fn)(std::string& out, const void* ptr, const FormatSpec& spec);
  std::string_view type;
  const Error* err;  // set when the argument is an Error (for %w)
};

template <class T>
FormatArg makeFormatArg(const T& v) {
  using U = std::remove_cvref_t<T>;
  FormatArg a;
  a.ptr = &v;
  a.fn = [](std::string& out, const void* p, const FormatSpec& spec) {
    formatValue(out, *static_cast<const U*>(p), spec);
  };
  a.type = typeName<U>();
  a.err = nullptr;
  if constexpr (std::is_same_v<U, Error>) a.err = &v;
  return a;
}
// String literals decay to const char*.
template <size_t N>
FormatArg makeFormatArg(const char (&v)[N]) {
  FormatArg a;
  a.ptr = v;
  a.fn = [](std::string& out, const void* p, const FormatSpec& spec) {
    fmtdetail::formatString(out, static_cast<const char*>(p), spec);
  };
  a.type = "string";
  a.err = nullptr;
  return a;
}

// Formats with the given arguments; the Errors consumed by %w are appended to
// wrapped when it is given.
std::string vformat(std::string_view fmt, std::span<const FormatArg> args,
                    std::vector<Error>* wrapped = nullptr);

template <class... A>
std::string sprintf(std::string_view fmt, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return vformat(fmt, {});
  } else {
    const FormatArg list[] = {makeFormatArg(args)...};
    return vformat(fmt, list);
  }
}

// Go's fmt.Errorf: %w prints as %v and keeps the error as a cause.
template <class... A>
Error errorf(std::string_view fmt, const A&... args) {
  std::vector<Error> wrapped;
  std::string msg;
  if constexpr (sizeof...(A) == 0) {
    msg = vformat(fmt, {}, &wrapped);
  } else {
    const FormatArg list[] = {makeFormatArg(args)...};
    msg = vformat(fmt, list, &wrapped);
  }
  return withCauses(std::move(msg), std::move(wrapped));
}

// The default text of a value, as %v prints it.
template <class T>
std::string toText(const T& v) {
  return sprintf("%v", v);
}

}  // namespace base
