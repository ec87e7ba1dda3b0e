#include "base/flags.h"

#include <cerrno>
#include <cstdlib>

#include "base/format.h"
#include "base/strings.h"

namespace base {
namespace {

enum class ParseOutcome { ok, syntax, range };

// strconv.ParseInt/ParseUint with base 0: 0x, 0o, 0b and leading-0 octal.
ParseOutcome parseInteger(const std::string& text, bool isSigned, int64_t* s, uint64_t* u) {
  constexpr ParseOutcome syntax = ParseOutcome::syntax;
  if (text.empty()) return syntax;
  std::string t = text;
  bool neg = false;
  if (t[0] == '+' || t[0] == '-') {
    if (!isSigned) return syntax;
    neg = t[0] == '-';
    t = t.substr(1);
  }
  if (t.empty()) return syntax;
  // Go accepts underscores only with a base prefix; keep digits only.
  int base = 10;
  if (t.size() > 1 && t[0] == '0') {
    char p = static_cast<char>(t[1] | 0x20);
    if (p == 'x') {
      base = 16;
      t = t.substr(2);
    } else if (p == 'b') {
      base = 2;
      t = t.substr(2);
    } else if (p == 'o') {
      base = 8;
      t = t.substr(2);
    } else {
      base = 8;
      t = t.substr(1);
    }
  }
  if (t.empty()) return syntax;
  for (char c : t) {
    int d = hexDigitValue(c);
    if (d < 0) return syntax;
    if (d >= base) return syntax;
  }
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(t.c_str(), &end, base);
  if (*end != '\0') return syntax;
  if (errno == ERANGE) return ParseOutcome::range;
  if (isSigned) {
    if (neg) {
      if (v > 9223372036854775808ULL) return ParseOutcome::range;
      *s = v == 9223372036854775808ULL ? INT64_MIN : -static_cast<int64_t>(v);
    } else {
      if (v > static_cast<unsigned long long>(INT64_MAX)) return ParseOutcome::range;
      *s = static_cast<int64_t>(v);
    }
  } else {
    *u = v;
  }
  return ParseOutcome::ok;
}

// The flag parser's wording for a number that does not parse.
Error numberError(ParseOutcome outcome) {
  return newError(outcome == ParseOutcome::range ? "value out of range" : "parse error");
}

}  // namespace

void FlagSet::addString(std::string name, std::string* value, std::string usage) {
  flags_[std::move(name)] = Flag{Kind::text, value, std::move(usage)};
}
void FlagSet::addInt64(std::string name, int64_t* value, std::string usage) {
  flags_[std::move(name)] = Flag{Kind::int64, value, std::move(usage)};
}
void FlagSet::addUint64(std::string name, uint64_t* value, std::string usage) {
  flags_[std::move(name)] = Flag{Kind::uint64, value, std::move(usage)};
}

Error FlagSet::set(const std::string& name, const std::string& text) {
  Flag& f = flags_.at(name);
  switch (f.kind) {
    case Kind::text:
      *static_cast<std::string*>(f.value) = text;
      return Error();
    case Kind::int64: {
      int64_t v = 0;
      if (auto r = parseInteger(text, true, &v, nullptr); r != ParseOutcome::ok) {
        return numberError(r);
      }
      *static_cast<int64_t*>(f.value) = v;
      return Error();
    }
    case Kind::uint64: {
      uint64_t v = 0;
      if (auto r = parseInteger(text, false, nullptr, &v); r != ParseOutcome::ok) {
        return numberError(r);
      }
      *static_cast<uint64_t*>(f.value) = v;
      return Error();
    }
  }
  return Error();
}

FlagSet::Outcome FlagSet::parse(const std::vector<std::string>& args) {
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;
    size_t dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      error_ = sprintf("bad flag syntax: %s", a);
      return Outcome::error;
    }
    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (flags_.find(name) == flags_.end()) {
      if (name == "h" || name == "help") return Outcome::help;
      error_ = sprintf("flag provided but not defined: -%s", name);
      return Outcome::error;
    }
    if (!value) {
      if (i + 1 >= args.size()) {
        error_ = sprintf("flag needs an argument: -%s", name);
        return Outcome::error;
      }
      value = args[++i];
    }
    if (Error err = set(name, *value)) {
      error_ = sprintf("invalid value %q for flag -%s: %v", *value, name, err);
      return Outcome::error;
    }
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::ok;
}

std::string FlagSet::usage() const {
  std::string out = sprintf("Usage of %s:\n", program_);
  for (const auto& [name, f] : flags_) {
    const char* type = f.kind == Kind::text ? "string" : f.kind == Kind::int64 ? "int" : "uint";
    out += sprintf("  -%s %s\n    \t%s\n", name, type, f.usage);
  }
  return out;
}

}  // namespace base
