// Programs of the simulated host that have no Linux counterpart (netsh, ...):
// exec runs the registered handler in place of a process.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/context.h"

namespace winsim {

struct SimulatedRun {
  std::string output;  // standard output and error together
  int exitCode = 0;
};

using SimulatedCommand =
    std::function<SimulatedRun(const std::vector<std::string>& args, const base::ContextPtr& ctx)>;

// The name is matched without case and without a ".exe" ending, against the
// program's file name ("netsh", "C:\Windows\System32\NETSH.EXE").
void registerSimulatedCommand(const std::string& name, SimulatedCommand handler);
void unregisterSimulatedCommand(const std::string& name);

}  // namespace winsim
