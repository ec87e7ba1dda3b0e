// Canonical forms of the split-tunnelling rules: domains and programs as
// users and the preset catalogue write them, checked and normalised. Pure
// functions shared by the client and the tunnel worker, so that a rule one
// process accepts the other accepts too. Error texts reach the user as
// they are.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "vpn/client/cmd/tessaline/settings/settings_routing_rules.h"

namespace tessaline {

// The canonical domains of a free text (separated by blanks, tabs, line
// ends, commas and semicolons): de-duplicated and sorted. Fails with the
// error of the first bad entry.
base::Result<std::vector<std::string>> parseTrafficDomains(std::string_view text);

// One domain, URL or host:port entry as a lower-case ASCII domain name.
base::Result<std::string> normalizeTrafficDomain(std::string_view entry);

// Program paths or bare ".exe" names: absolute paths cleaned, repeats that
// differ only in letter case dropped (first spelling kept), sorted by their
// lower-case forms. Fails with the error of the first bad entry.
base::Result<std::vector<std::string>> normalizeTrafficApplications(
    const std::vector<std::string>& entries);

// The entries of base whose trimmed lower-case form is not in remove, as a
// union (trimmed, de-duplicated, sorted).
std::vector<std::string> subtractTrafficRules(const std::vector<std::string>& base,
                                              const std::vector<std::string>& remove);

}  // namespace tessaline
