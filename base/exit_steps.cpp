#include "base/exit_steps.h"

namespace base {

ExitSteps::~ExitSteps() {
  (void)runAll();
}

void ExitSteps::push(std::string name, std::function<Error()> undo) {
  steps_.emplace_back(std::move(name), std::move(undo));
}

Error ExitSteps::runAll() {
  // Taken first so a step that pushes or runs again cannot loop.
  auto steps = std::move(steps_);
  steps_.clear();
  std::vector<Error> failures;
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
    if (!it->second) continue;
    Error err = it->second();
    if (err) failures.push_back(wrap(it->first, err));
  }
  return join(failures);
}

void ExitSteps::release() {
  steps_.clear();
}

}  // namespace base
