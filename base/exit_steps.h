// Undo steps armed as set-up steps succeed, run in reverse when set-up fails.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace base {

class ExitSteps {
 public:
  ExitSteps() = default;
  ExitSteps(const ExitSteps&) = delete;
  ExitSteps& operator=(const ExitSteps&) = delete;
  ~ExitSteps();

  void push(std::string name, std::function<Error()> undo);
  // Runs the pending steps newest first; a failing step never stops the
  // rest. Failures come back joined, each as "name: err".
  Error runAll();
  // Set-up succeeded: forget the steps without running them.
  void release();
  size_t size() const { return steps_.size(); }

 private:
  std::vector<std::pair<std::string, std::function<Error()>>> steps_;
};

}  // namespace base
