#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>

#include "base/format.h"
#include "base/utf16.h"
#include "platform/win/winuser.h"
#include "platform/winsim/message_box_log.h"
#include "platform/winsim/state_store.h"

namespace winsim {
namespace {

constexpr const char* kDocument = "message-boxes";
constexpr win::UINT kButtonsMask = 0x0000000F;

std::string utcNow() {
  auto now = std::chrono::system_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return base::sprintf("%s.%03dZ", buf, static_cast<int>(ms % 1000));
}

}  // namespace

base::Result<std::vector<MessageBoxRecord>> recordedMessageBoxes() {
  auto doc = readState(kDocument);
  if (!doc) return doc.error();
  std::vector<MessageBoxRecord> out;
  auto boxes = doc->find("boxes");
  if (boxes == doc->end() || !boxes->is_array()) return out;
  try {
    for (const auto& b : *boxes) {
      MessageBoxRecord r;
      r.title = b.value("title", "");
      r.text = b.value("text", "");
      r.flags = b.value("flags", 0u);
      r.pid = b.value("pid", 0);
      r.time = b.value("time", "");
      r.answer = b.value("answer", 0);
      out.push_back(std::move(r));
    }
  } catch (const nlohmann::json::exception& e) {
    return base::errorf("message boxes: damaged record: %s", e.what());
  }
  return out;
}

base::Error clearMessageBoxes() {
  return updateState(kDocument, [](nlohmann::json& doc) -> base::Error {
    doc = nlohmann::json::object();
    return base::Error();
  });
}

base::Error presetMessageBoxAnswer(win::INT answer) {
  if (answer != win::IDYES && answer != win::IDNO) {
    return base::errorf("message boxes: preset answer %d is neither IDYES nor IDNO", answer);
  }
  return updateState(kDocument, [&](nlohmann::json& doc) -> base::Error {
    doc["answer"] = answer;
    return base::Error();
  });
}

}  // namespace winsim

namespace win {

INT MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type) {
  std::string title = caption ? base::fromUtf16(caption) : "Error";
  std::string body = text ? base::fromUtf16(text) : "";
  std::fprintf(stderr, "MessageBox [%s]: %s\n", title.c_str(), body.c_str());
  std::fflush(stderr);

  bool yesNo = (type & winsim::kButtonsMask) == MB_YESNO;
  INT answer = !yesNo ? IDOK : (type & MB_DEFBUTTON2) ? IDNO : IDYES;
  // Recording is best effort: a box is shown even when the host state is unwritable.
  (void)winsim::updateState(winsim::kDocument, [&](nlohmann::json& doc) -> base::Error {
    if (yesNo && doc.contains("answer") && doc["answer"].is_number_integer()) {
      answer = doc["answer"].get<INT>();
    }
    if (!doc.contains("boxes") || !doc["boxes"].is_array()) doc["boxes"] = nlohmann::json::array();
    doc["boxes"].push_back({{"title", title},
                            {"text", body},
                            {"flags", type},
                            {"pid", static_cast<int>(::getpid())},
                            {"time", winsim::utcNow()},
                            {"answer", answer}});
    return base::Error();
  });
  return answer;
}

}  // namespace win
