// A GUID as the program meets it: the SDK's struct from the IP Helper rows,
// or text from the host, the registry and the leak-state file. Two texts name
// the same GUID whatever their letter case, so identities are compared as
// values here and never as strings.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/win/windows_base.h"

namespace tessaline {

class guidValue {
 public:
  // No GUID: what an unset text and the all-zero GUID both mean.
  guidValue() = default;
  explicit guidValue(const win::GUID& guid);

  // Braced or bare 8-4-4-4-12 hexadecimal text of either case, blanks around
  // it ignored. Any other non-blank text is kept as an opaque identity equal
  // only to the same text up to ASCII case: a record written by an earlier
  // version must still match what it named.
  static guidValue fromText(std::string_view text);
  // Only the braced form with nothing around it.
  static std::optional<win::GUID> parseBraced(std::string_view text);

  bool empty() const { return key_.empty(); }
  // The parsed GUID; none for the empty and opaque values.
  const std::optional<win::GUID>& guid() const { return guid_; }
  // Braced text in the chosen letter case; opaque text as it was given.
  std::string text(bool upper = false) const;

  friend bool operator==(const guidValue& a, const guidValue& b) { return a.key_ == b.key_; }
  // An order that agrees with equality, for stable sorts of records.
  friend bool operator<(const guidValue& a, const guidValue& b) { return a.key_ < b.key_; }

 private:
  std::optional<win::GUID> guid_;
  std::string opaque_;
  // Lower-case braced text, or the opaque text lower-cased: what equality reads.
  std::string key_;
};

// The braced text in the chosen letter case.
std::string guidText(const win::GUID& guid, bool upper);

// The same GUID, or the same opaque identity, in any letter case; two blank
// texts are the same (no GUID either side).
bool sameGUID(std::string_view a, std::string_view b);

}  // namespace tessaline
