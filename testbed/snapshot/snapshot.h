// The host snapshot: what a test compares before and after a process ran (or
// was killed midway). Plain sorted lines, one fact each, so that a change is a
// line diff:
//   route  kernel routes of every table, with their nexthops
//   addr   interface addresses          link  links: flags, carrier, MTU
//   if     the host's interface records (LUID, GUIDs, metrics, DNS, Teredo)
//   host   other host records           reg   registry name server values
//   listen port-53 listeners            fw    the namespace's firewall rules
//   file / dir / symlink                the run folder's contents
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace tessaline::testbed::snapshot {

struct Source {
  std::string netns;      // a namespace under /run/netns
  std::string hostDir;    // the simulated host's folder; empty: no host records
  std::string runFolder;  // empty: no files
  // The kinds of line to take, by their first word ("route", "if", ...):
  // only the parts that give them are read. Empty: every kind.
  std::vector<std::string> only;
};

using Lines = std::vector<std::string>;

// Taken once no address is still in duplicate detection (bounded), so that a
// quiet host gives the same lines twice.
base::Result<Lines> take(const Source& source);

struct Diff {
  Lines added, removed;  // each sorted
  bool empty() const { return added.empty() && removed.empty(); }
  // "+ line" and "- line", removed first.
  std::string text() const;
};

// What b has that a lacks (added) and the reverse (removed); a line present
// twice counts twice.
Diff diff(const Lines& a, const Lines& b);

}  // namespace tessaline::testbed::snapshot
