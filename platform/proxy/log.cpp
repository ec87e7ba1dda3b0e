/*
 * Builds the file log from the configuration and turns typed messages into lines. Log::create
 * picks the handler once, from the creator set for the process or else the plain writer, so a
 * creator set later does not touch a Log already made. With no handler, access() and dns() do
 * nothing; warning() goes to stderr and has its own filter by level, which does not affect the
 * file.
 */
#include "platform/proxy/log.h"

#include <cstdio>
#include <mutex>

#include "base/format.h"
#include "base/strings.h"
#include "base/utf16.h"
#include "platform/win/fileapi.h"

namespace tessaline::proxy {
namespace {

std::mutex creatorMu;
FileLogHandlerCreator& creatorSlot() {
  static FileLogHandlerCreator c;
  return c;
}

// The plain writer: one text line per message, appended.
base::Result<FileLogHandler> plainWriter(const std::string& path) {
  // std::function needs a copyable closure and a mutex cannot be copied; shared, it also serves
  // all copies of the handler with one lock.
  auto mu = std::make_shared<std::mutex>();
  return FileLogHandler([path, mu](const LogMessage& m) {
    std::string line = formatLogMessage(m) + "\n";
    std::lock_guard lock(*mu);
    auto wide = base::toUtf16(path);
    // A failed path or open loses the line quietly, as the handler has no way to report; the file
    // is opened anew for each message.
    if (!wide) return;
    win::HANDLE h =
        win::CreateFileW(wide->c_str(), win::FILE_APPEND_DATA, win::FILE_SHARE_READ, nullptr,
                         win::OPEN_ALWAYS, win::FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == win::INVALID_HANDLE_VALUE) return;
    win::DWORD written = 0;
    win::WriteFile(h, line.data(), static_cast<win::DWORD>(line.size()), &written, nullptr);
    win::CloseHandle(h);
  });
}

}  // namespace

void setFileLogHandlerCreator(FileLogHandlerCreator creator) {
  std::lock_guard lock(creatorMu);
  creatorSlot() = std::move(creator);
}

std::string formatLogMessage(const LogMessage& m) {
  if (const auto* a = std::get_if<AccessMessage>(&m)) {
    if (!a->accepted) return base::sprintf("from %s rejected %s %s", a->from, a->to, a->reason);
    return base::sprintf("from %s accepted %s [%s -> %s]", a->from, a->to, a->inboundTag,
                         a->outboundTag);
  }
  const auto& d = std::get<DnsMessage>(m);
  std::string text = base::sprintf("%s %s got answer: %s -> %dus", d.server,
                                   d.cache.empty() ? "" : d.cache, d.domain, d.elapsedMicros);
  if (!d.error.empty()) text += " <" + d.error + ">";
  return text;
}

base::Result<std::unique_ptr<Log>> Log::create(const LogConfig& c) {
  auto log = std::make_unique<Log>();
  log->config_ = c;
  std::string_view access = base::trimSpace(c.access);
  if (access.empty() || access == "none") return log;
  FileLogHandlerCreator creator;
  {
    std::lock_guard lock(creatorMu);
    // Copied out, so the creator runs without the lock and may itself call
    // setFileLogHandlerCreator.
    creator = creatorSlot();
  }
  auto handler = creator ? creator(c.access) : plainWriter(std::string(access));
  if (!handler) return base::wrap("file log", handler.error());
  log->file_ = std::move(*handler);
  return log;
}

void Log::access(AccessMessage m) const {
  if (file_) file_(LogMessage(std::move(m)));
}

void Log::dns(DnsMessage m) const {
  if (file_ && config_.dnsLog) file_(LogMessage(std::move(m)));
}

void Log::warning(const std::string& text) const {
  if (config_.level == LogLevel::none || config_.level == LogLevel::error) return;
  std::fprintf(stderr, "proxy: %s\n", text.c_str());
}

}  // namespace tessaline::proxy
