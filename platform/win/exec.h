// Running an ordinary (not elevated) program and collecting its output: the
// program's own facility, in the manner of Go's os/exec.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace win::exec {

struct Command {
  // A bare name is looked up among the host's commands (PATH); a path is run as given.
  std::string program;
  // Each one reaches the program as exactly one argument.
  std::vector<std::string> args;
  // No window and no console window for the program.
  bool hideWindow = false;
  // The program is killed when this ends first; null for no bound.
  base::ContextPtr context;
  // A further bound, when above zero.
  std::chrono::nanoseconds timeout{0};
};

struct Output {
  // Standard output and standard error together, as they were written.
  std::string combined;
  // The program's exit code; -1 when it was not started or was killed.
  int exitCode = -1;
};

// The error is nil only when the program ran and exited with code 0. Other
// codes give "exit status N"; a program ended by its context gives
// "signal: killed" wrapping the context's error; a program that cannot be
// started gives the reason and never runs.
std::pair<Output, base::Error> combinedOutput(const Command& command);

// Starts the program and does not wait for it: its standard streams are
// discarded and it outlives the context and this process. Returns its
// process id. Simulated commands cannot be started this way.
base::Result<int> start(const Command& command);

}  // namespace win::exec
