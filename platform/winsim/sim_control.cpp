#include "platform/winsim/sim_control.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "base/format.h"
#include "platform/winsim/process_identity.h"
#include "platform/winsim/state_store.h"

namespace winsim::sim {
namespace {

constexpr const char* kSimDoc = "sim";

base::Result<ProcessRef> live(int pid) {
  auto ref = processRef(pid);
  if (!ref) return base::errorf("simulated host: no process %d", pid);
  return *ref;
}

}  // namespace

base::Error setUacAnswer(UacAnswer answer) {
  return updateState(kSimDoc, [&](nlohmann::json& doc) -> base::Error {
    doc["uac"] = answer == UacAnswer::accept   ? "accept"
                 : answer == UacAnswer::refuse ? "refuse"
                                               : "accept_unelevated";
    return base::Error();
  });
}

UacAnswer uacAnswer() {
  auto doc = readState(kSimDoc);
  std::string answer = doc ? doc->value("uac", std::string("accept")) : "accept";
  if (answer == "refuse") return UacAnswer::refuse;
  if (answer == "accept_unelevated") return UacAnswer::acceptUnelevated;
  return UacAnswer::accept;
}

uint64_t uacPromptsShown() {
  auto doc = readState(kSimDoc);
  if (!doc) return 0;
  auto it = doc->find("uac_prompts");
  return it != doc->end() && it->is_number_unsigned() ? it->get<uint64_t>() : 0;
}

std::vector<uint64_t> uacPromptOwners() {
  std::vector<uint64_t> out;
  auto doc = readState(kSimDoc);
  if (!doc) return out;
  auto it = doc->find("uac_prompt_owners");
  if (it == doc->end() || !it->is_array()) return out;
  for (const auto& v : *it) out.push_back(v.is_number_unsigned() ? v.get<uint64_t>() : 0);
  return out;
}

base::Error setNextElevatedSession(win::DWORD session) {
  return updateState(kSimDoc, [&](nlohmann::json& doc) -> base::Error {
    doc["next_elevated_session"] = session;
    return base::Error();
  });
}

base::Error setProcessElevated(int pid, bool elevated) {
  auto ref = live(pid);
  if (!ref) return ref.error();
  ProcessMarks marks;
  marks.elevated = elevated;
  return recordProcessMarks(*ref, marks);
}

base::Error setProcessSystem(int pid, bool system) {
  auto ref = live(pid);
  if (!ref) return ref.error();
  ProcessMarks marks;
  marks.system = system;
  if (system) marks.elevated = true;
  return recordProcessMarks(*ref, marks);
}

base::Error setCurrentProcessElevated(bool elevated) {
  return setProcessElevated(static_cast<int>(::getpid()), elevated);
}

base::Error setCurrentSession(win::DWORD session) {
  ProcessMarks marks;
  marks.session = session;
  if (base::Error err = recordProcessMarks(currentProcessRef(), marks)) return err;
  ::setenv(kSessionEnv, std::to_string(session).c_str(), 1);
  return base::Error();
}

}  // namespace winsim::sim
