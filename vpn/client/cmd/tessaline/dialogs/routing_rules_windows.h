// The editor of the user's own rules of one traffic mode: domains as free
// text, programs as a list filled through the file-open dialog. It checks
// with the rule normalisation and shows its messages as they are; the
// caller stores what it returns.
#pragma once

#include <string>
#include <string_view>
#include <vector>

class QWidget;

namespace tessaline {

struct trafficRulesResult {
  std::vector<std::string> domains;
  std::vector<std::string> applications;
  bool saved = false;
};

// Modal over owner. Unsaved: copies of the lists passed in.
trafficRulesResult openTrafficRulesDialogWithReady(QWidget* owner, std::string_view mode,
                                                   const std::vector<std::string>& domains,
                                                   const std::vector<std::string>& applications);

}  // namespace tessaline
