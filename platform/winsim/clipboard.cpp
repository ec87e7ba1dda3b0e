// The host's clipboard: one document of the host state names its content and
// the thread that holds it open; a bitmap's pixels lie in a file beside it.
// What GetClipboardData hands out is a copy in this process, released when
// the clipboard closes, as Windows forbids its use after CloseClipboard.
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <mutex>

#include "base/format.h"
#include "platform/win/processthreadsapi.h"
#include "platform/win/winbase_memory.h"
#include "platform/win/wingdi_dib.h"
#include "platform/win/winuser_clipboard.h"
#include "platform/winsim/gdi_objects.h"
#include "platform/winsim/local_memory.h"
#include "platform/winsim/process_identity.h"
#include "platform/winsim/sim_clipboard.h"
#include "platform/winsim/state_store.h"

namespace winsim {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDocument = "clipboard";

// What this process was handed while it held the clipboard.
struct HandedOut {
  std::mutex mu;
  std::vector<win::HANDLE> bitmaps;
  std::vector<win::HLOCAL> blocks;
};
HandedOut& handedOut() {
  static HandedOut* h = new HandedOut();
  return *h;
}

void releaseHandedOut() {
  HandedOut& h = handedOut();
  std::lock_guard lock(h.mu);
  for (win::HANDLE b : h.bitmaps) removeGdiObject(b);
  for (win::HLOCAL m : h.blocks) win::LocalFree(m);
  h.bitmaps.clear();
  h.blocks.clear();
}

bool heldByLiveOther(const nlohmann::json& doc, const ProcessRef& self, int tid) {
  auto open = doc.find("open");
  if (open == doc.end() || !open->is_object()) return false;
  ProcessRef holder{open->value("pid", 0), open->value("start", uint64_t{0})};
  int holderTid = open->value("tid", 0);
  if (holder == self && holderTid == tid) return false;
  return holder.pid > 0 && processAlive(holder) && threadAlive(holder.pid, holderTid);
}

bool heldBySelf(const nlohmann::json& doc) {
  auto open = doc.find("open");
  if (open == doc.end() || !open->is_object()) return false;
  ProcessRef self = currentProcessRef();
  return ProcessRef{open->value("pid", 0), open->value("start", uint64_t{0})} == self &&
         open->value("tid", 0) == static_cast<int>(win::GetCurrentThreadId());
}

bool hasFormat(const nlohmann::json& doc, win::UINT format) {
  auto content = doc.find("content");
  if (content == doc.end() || !content->is_object()) return false;
  if (format == win::CF_BITMAP || format == win::CF_DIB || format == win::CF_DIBV5) {
    return content->contains("bitmap");
  }
  if (format == win::CF_HDROP) return content->contains("files");
  return false;
}

base::Result<fs::path> stateFolder() {
  auto dir = hostDir();
  if (!dir) return dir.error();
  return *dir / "state";
}

// The content's pixel file, under the host lock, so it matches the document.
base::Result<std::shared_ptr<GdiBitmap>> readBitmap(const nlohmann::json& bitmap) {
  auto folder = stateFolder();
  if (!folder) return folder.error();
  auto out = std::make_shared<GdiBitmap>();
  out->width = bitmap.value("width", 0);
  out->height = bitmap.value("height", 0);
  std::ifstream in(*folder / bitmap.value("file", ""), std::ios::binary);
  size_t size = static_cast<size_t>(out->width) * static_cast<size_t>(out->height) * 4;
  out->bgra.resize(size);
  if (!in.read(reinterpret_cast<char*>(out->bgra.data()), static_cast<std::streamsize>(size))) {
    return base::newError("simulated host: clipboard bitmap unreadable");
  }
  return out;
}

// Replaces the content; the previous pixel file goes with it.
base::Error replaceContent(
    const std::function<base::Error(nlohmann::json&, const fs::path&)>& fill) {
  auto folder = stateFolder();
  if (!folder) return folder.error();
  return updateState(kDocument, [&](nlohmann::json& doc) -> base::Error {
    uint64_t seq = doc.value("seq", uint64_t{0}) + 1;
    nlohmann::json content = nlohmann::json::object();
    if (base::Error err = fill(content, *folder / ("clipboard-" + std::to_string(seq) + ".bgra"))) {
      return err;
    }
    if (doc.contains("content") && doc["content"].contains("bitmap")) {
      std::error_code ec;
      fs::remove(*folder / doc["content"]["bitmap"].value("file", ""), ec);
    }
    doc["seq"] = seq;
    doc["content"] = std::move(content);
    return base::Error();
  });
}

}  // namespace

namespace sim {

base::Error putClipboardBitmap(int32_t width, int32_t height, std::span<const uint8_t> bgra) {
  if (width < 1 || height < 1 ||
      bgra.size() != static_cast<size_t>(width) * static_cast<size_t>(height) * 4) {
    return base::errorf("simulated host: a %dx%d bitmap needs %d bytes, not %d", width, height,
                        int64_t{width} * height * 4, bgra.size());
  }
  return replaceContent([&](nlohmann::json& content, const fs::path& file) -> base::Error {
    fs::path temp = file;
    temp += ".tmp";
    {
      std::ofstream out(temp, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(bgra.data()),
                static_cast<std::streamsize>(bgra.size()));
      if (!out.flush()) return base::newError("simulated host: clipboard bitmap not written");
    }
    std::error_code ec;
    fs::rename(temp, file, ec);
    if (ec) return base::errorf("simulated host: clipboard bitmap: %s", ec.message());
    content["bitmap"] = {{"width", width}, {"height", height}, {"file", file.filename().string()}};
    return base::Error();
  });
}

base::Error putClipboardFiles(const std::vector<std::string>& paths) {
  return replaceContent([&](nlohmann::json& content, const fs::path&) -> base::Error {
    content["files"] = paths;
    return base::Error();
  });
}

base::Error emptyClipboardContent() {
  return replaceContent([](nlohmann::json&, const fs::path&) { return base::Error(); });
}

std::vector<uint32_t> clipboardFormats() {
  std::vector<uint32_t> out;
  auto doc = readState(kDocument);
  if (!doc) return out;
  for (win::UINT f : {win::CF_BITMAP, win::CF_DIB, win::CF_HDROP, win::CF_DIBV5}) {
    if (hasFormat(*doc, f)) out.push_back(f);
  }
  return out;
}

}  // namespace sim
}  // namespace winsim

namespace win {

BOOL OpenClipboard(HWND owner) {
  winsim::ProcessRef self = winsim::currentProcessRef();
  int tid = static_cast<int>(GetCurrentThreadId());
  bool busy = false;
  base::Error err = winsim::updateState(winsim::kDocument, [&](nlohmann::json& doc) -> base::Error {
    if (winsim::heldByLiveOther(doc, self, tid)) {
      busy = true;
      return base::newError("held");  // leaves the document as it is
    }
    doc["open"] = {{"pid", self.pid},
                   {"start", self.startTicks},
                   {"tid", tid},
                   {"window", reinterpret_cast<uintptr_t>(owner)}};
    return base::Error();
  });
  if (busy) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (err) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  return TRUE;
}

BOOL CloseClipboard() {
  bool held = false;
  (void)winsim::updateState(winsim::kDocument, [&](nlohmann::json& doc) -> base::Error {
    held = winsim::heldBySelf(doc);
    if (!held) return base::newError("not held");
    doc.erase("open");
    return base::Error();
  });
  if (!held) {
    SetLastError(ERROR_CLIPBOARD_NOT_OPEN);
    return FALSE;
  }
  winsim::releaseHandedOut();
  return TRUE;
}

BOOL IsClipboardFormatAvailable(UINT format) {
  auto doc = winsim::readState(winsim::kDocument);
  bool there = doc && winsim::hasFormat(*doc, format);
  SetLastError(ERROR_SUCCESS);
  return there ? TRUE : FALSE;
}

HANDLE GetClipboardData(UINT format) {
  std::shared_ptr<winsim::GdiBitmap> bitmap;
  DWORD failure = ERROR_SUCCESS;
  base::Error err = winsim::withHostLock([&]() -> base::Error {
    auto doc = winsim::readState(winsim::kDocument);
    if (!doc) return doc.error();
    if (!winsim::heldBySelf(*doc)) {
      failure = ERROR_CLIPBOARD_NOT_OPEN;
      return base::Error();
    }
    if ((format != CF_BITMAP && format != CF_DIB) || !winsim::hasFormat(*doc, format)) {
      failure = ERROR_NOT_FOUND;
      return base::Error();
    }
    auto read = winsim::readBitmap((*doc)["content"]["bitmap"]);
    if (!read) return read.error();
    bitmap = *read;
    return base::Error();
  });
  if (err || !bitmap) {
    SetLastError(err ? ERROR_INVALID_DATA : failure);
    return nullptr;
  }
  winsim::HandedOut& h = winsim::handedOut();
  std::lock_guard lock(h.mu);
  if (format == CF_BITMAP) {
    HANDLE handle = winsim::insertGdiObject(bitmap);
    h.bitmaps.push_back(handle);
    return handle;
  }
  // CF_DIB: the header, then the rows from the bottom up.
  BITMAPINFOHEADER header{};
  header.biSize = sizeof header;
  header.biWidth = bitmap->width;
  header.biHeight = bitmap->height;
  header.biPlanes = 1;
  header.biBitCount = 32;
  header.biCompression = BI_RGB;
  header.biSizeImage = static_cast<DWORD>(bitmap->bgra.size());
  std::vector<uint8_t> block(sizeof header + bitmap->bgra.size());
  std::memcpy(block.data(), &header, sizeof header);
  size_t stride = static_cast<size_t>(bitmap->width) * 4;
  for (int32_t row = 0; row < bitmap->height; ++row) {
    std::memcpy(block.data() + sizeof header + static_cast<size_t>(row) * stride,
                bitmap->bgra.data() + static_cast<size_t>(bitmap->height - 1 - row) * stride,
                stride);
  }
  void* mem = winsim::localAllocCopy(block.data(), block.size());
  if (!mem) return nullptr;
  h.blocks.push_back(mem);
  return mem;
}

}  // namespace win
