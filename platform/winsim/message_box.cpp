// The record of message boxes, kept in the host's state so that a test reads
// what any process of the host showed, and the answers preset by title.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>

#include "base/utf16.h"

#include "base/format.h"
#include "platform/winsim/message_box_log.h"
#include "platform/winsim/state_store.h"

namespace winsim {
namespace {

constexpr const char* kDocument = "message-boxes";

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

bool presettable(win::INT answer) {
  return answer == win::IDOK || answer == win::IDCANCEL || answer == win::IDYES ||
         answer == win::IDNO;
}

std::atomic<MessageBoxPresenter>& presenter() {
  static std::atomic<MessageBoxPresenter> p{nullptr};
  return p;
}

// Whether a box of this type has a button that gives the answer.
bool boxGives(win::UINT type, win::INT answer) {
  switch (type & win::MB_TYPEMASK) {
    case win::MB_OK:
      return answer == win::IDOK;
    case win::MB_OKCANCEL:
      return answer == win::IDOK || answer == win::IDCANCEL;
    case win::MB_YESNO:
      return answer == win::IDYES || answer == win::IDNO;
    default:
      return false;
  }
}

// Nobody at a display: nothing may be confirmed on the user's behalf.
win::INT unattendedAnswer(win::UINT type) {
  switch (type & win::MB_TYPEMASK) {
    case win::MB_OKCANCEL:
      return win::IDCANCEL;
    case win::MB_YESNO:
      return win::IDNO;
    default:
      return win::IDOK;
  }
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
      r.owner = b.value("owner", uint64_t{0});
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

base::Error presetMessageBoxAnswer(const std::string& title, win::INT answer) {
  if (!presettable(answer)) {
    return base::errorf("message boxes: preset answer %d for %q is no button's", answer, title);
  }
  return updateState(kDocument, [&](nlohmann::json& doc) -> base::Error {
    doc["presets"][title] = answer;
    return base::Error();
  });
}

void setMessageBoxPresenter(MessageBoxPresenter p) {
  presenter().store(p);
}

namespace {

std::optional<win::INT> presetAnswerFor(const std::string& title) {
  auto doc = readState(kDocument);
  if (!doc) return std::nullopt;
  auto presets = doc->find("presets");
  if (presets == doc->end() || !presets->is_object()) return std::nullopt;
  auto it = presets->find(title);
  if (it == presets->end() || !it->is_number_integer()) return std::nullopt;
  return it->get<win::INT>();
}

void recordMessageBox(const MessageBoxRecord& box) {
  // Best effort: a box is answered even when the host state is unwritable.
  (void)updateState(kDocument, [&](nlohmann::json& doc) -> base::Error {
    if (!doc.contains("boxes") || !doc["boxes"].is_array()) doc["boxes"] = nlohmann::json::array();
    doc["boxes"].push_back({{"owner", box.owner},
                            {"title", box.title},
                            {"text", box.text},
                            {"flags", box.flags},
                            {"pid", static_cast<int>(::getpid())},
                            {"time", utcNow()},
                            {"answer", box.answer}});
    return base::Error();
  });
}

}  // namespace
}  // namespace winsim

namespace win {

INT MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type) {
  UINT buttons = type & MB_TYPEMASK;
  if (buttons != MB_OK && buttons != MB_OKCANCEL && buttons != MB_YESNO) {
    SetLastError(ERROR_INVALID_MSGBOX_STYLE);
    return 0;
  }
  winsim::MessageBoxRecord box;
  box.owner = reinterpret_cast<uintptr_t>(owner);
  box.title = caption ? base::fromUtf16(caption) : "Error";
  box.text = text ? base::fromUtf16(text) : "";
  box.flags = type;
  std::fprintf(stderr, "MessageBox [%s]: %s\n", box.title.c_str(), box.text.c_str());
  std::fflush(stderr);

  auto preset = winsim::presetAnswerFor(box.title);
  if (preset && winsim::boxGives(type, *preset)) {
    box.answer = *preset;
  } else {
    std::optional<INT> shown;
    if (auto present = winsim::presenter().load())
      shown = present(owner, box.title, box.text, type);
    box.answer = shown ? *shown : winsim::unattendedAnswer(type);
  }
  winsim::recordMessageBox(box);
  return box.answer;
}

}  // namespace win
