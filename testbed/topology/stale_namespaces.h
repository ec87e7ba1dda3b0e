// What a test killed before its teardown left behind: its namespaces, their
// marks and its host folders. Each carries its creator's pid and start time
// in its name, so nothing a live process uses, and nothing that is not the
// testbed's, is ever taken.
#pragma once

#include <optional>
#include <string>

#include "platform/winsim/process_identity.h"

namespace tessaline::testbed {

// "<prefix>-<pid>-<start>-<n>" for this process.
std::string ownedName(const std::string& prefix, int n);
// The creator a name of that form records; nullopt for any other name.
std::optional<winsim::ProcessRef> creatorOf(const std::string& name, const std::string& prefix);

// Removes the testbed's namespaces whose creator is gone (marks first, then
// the namespace), marks of gone creators whose namespace is gone, their
// /etc/netns folders, and host folders of gone creators.
void reapStale();

}  // namespace tessaline::testbed
