// An interface's locally unique identifier as the program carries it: a
// value of its own rather than a bare number, so a LUID cannot be mixed up
// with an interface index, a metric or a count. It prints as the decimal
// number the logs have always shown; files store value().
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <string>

#include "base/format.h"
#include "platform/win/ifdef.h"

namespace tessaline {

class interfaceLUID {
 public:
  // Zero: no interface, as the IP Helper rows use it.
  constexpr interfaceLUID() = default;
  constexpr interfaceLUID(uint64_t value) : value_(value) {}
  constexpr explicit interfaceLUID(const win::NET_LUID& luid) : value_(luid.Value) {}

  constexpr uint64_t value() const { return value_; }
  constexpr bool empty() const { return value_ == 0; }
  win::NET_LUID net() const {
    win::NET_LUID l;
    l.Value = value_;
    return l;
  }

  friend constexpr auto operator<=>(const interfaceLUID&, const interfaceLUID&) = default;

 private:
  uint64_t value_ = 0;
};

// The decimal number, whatever the verb asks of a number (%d, %v, %x...).
void formatValue(std::string& out, interfaceLUID luid, const base::FormatSpec& spec);

}  // namespace tessaline

template <>
struct std::hash<tessaline::interfaceLUID> {
  size_t operator()(const tessaline::interfaceLUID& luid) const noexcept {
    return std::hash<uint64_t>{}(luid.value());
  }
};
