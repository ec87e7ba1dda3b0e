// The sequences that hold every barrier at once (IPv4 kill switch, plain
// IPv6 default routes, the Teredo gate, DNS on every adapter), the Teredo gate
// across an interface re-creation and the DNS apply that undoes itself.
#pragma once

#include <string>

namespace tessaline::scenario {

// A create-only mutation holding every barrier, then the owner's teardown;
// with forceUndo its verification fails once all are up, so it undoes them
// and removes its record.
int combined(const std::string& folder, bool forceUndo);
// A create-only kill switch, then a replace-mode mutation (the kill switch
// record as its before-state) that adds the other barriers and fails its
// verification: undone, the kill switch record put back; then the teardown.
int replaceMode(const std::string& folder);
// The IPv6 barrier, its Teredo gate closed with durable ownership; the Teredo
// interface comes back under a new LUID (same GUID); the restore reopens the
// gate found through its GUID.
int teredoIdentity(const std::string& folder);
// The DNS barrier as a create-only mutation whose apply fails at a later
// adapter's write, so the apply puts back what it wrote.
int dnsUndo(const std::string& folder);

}  // namespace tessaline::scenario
