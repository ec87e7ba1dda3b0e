#include "vpn/client/cmd/tessaline/worker/run_folder_windows.h"

#include <openssl/rand.h>

#include <filesystem>
#include <limits>
#include <optional>
#include <system_error>
#include <vector>

#include "base/format.h"
#include "base/hex.h"
#include "base/strings.h"
#include "base/utf16.h"
#include "platform/win/fileapi.h"
#include "platform/win/processthreadsapi.h"
#include "vpn/client/cmd/tessaline/common/appdata.h"
#include "vpn/client/cmd/tessaline/common/local_files.h"

namespace tessaline {
namespace {

namespace fs = std::filesystem;

base::Error randomBytes(unsigned char* out, size_t n) {
  if (RAND_bytes(out, static_cast<int>(n)) != 1) {
    return base::newError("crypto random source failed");
  }
  return {};
}

std::string generationFile(std::string_view runFolder, std::string_view prefix,
                           std::string_view generation, std::string_view suffix) {
  std::string name(prefix);
  name += generation;
  name += suffix;
  return runFolderFile(runFolder, name);
}

// Only plain files (the host refuses to open a pipe or device as one), so
// nothing placed at the path blocks a reader.
std::optional<std::string> readPlainFile(std::string_view path) {
  auto content = readWholeFile(std::string(path));
  if (!content.ok()) return std::nullopt;
  return std::move(*content);
}

// Calls fn for each piece between line feeds that holds a "=": key before
// the first one, the rest as value. fn returns false to stop.
template <class F>
void forEachPair(std::string_view content, F fn) {
  size_t start = 0;
  while (start <= content.size()) {
    size_t end = content.find('\n', start);
    if (end == std::string_view::npos) end = content.size();
    std::string_view piece = content.substr(start, end - start);
    if (size_t eq = piece.find('='); eq != std::string_view::npos) {
      if (!fn(piece.substr(0, eq), piece.substr(eq + 1))) return;
    }
    start = end + 1;
  }
}

}  // namespace

std::optional<int64_t> parseInt64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
  }
  uint64_t limit = negative ? uint64_t(std::numeric_limits<int64_t>::max()) + 1
                            : uint64_t(std::numeric_limits<int64_t>::max());
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (limit - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  if (negative)
    return v == uint64_t(std::numeric_limits<int64_t>::max()) + 1
               ? std::numeric_limits<int64_t>::min()
               : -static_cast<int64_t>(v);
  return static_cast<int64_t>(v);
}

base::Result<std::string> runDir() {
  auto appData = appDataDir();
  if (!appData.ok()) return appData.error();
  std::string dir = (fs::path(*appData) / "run").string();
  if (base::Error err = makeFolderAll(dir)) {
    return base::errorf("не удалось создать рабочий каталог: %w", err);
  }
  return dir;
}

base::Result<std::string> newWorkerGeneration() {
  unsigned char bytes[16];
  if (base::Error err = randomBytes(bytes, sizeof bytes)) {
    return base::errorf("не удалось создать безопасный идентификатор VPN-worker: %w", err);
  }
  return base::hexEncode(bytes) + "-" + std::to_string(win::GetCurrentProcessId());
}

bool isWorkerGeneration(std::string_view g) {
  if (g.size() < 34 || g[32] != '-') return false;
  for (size_t i = 0; i < 32; ++i) {
    char c = g[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  std::string_view pid = g.substr(33);
  if (pid.size() > 10 || (pid.size() > 1 && pid[0] == '0')) return false;
  uint64_t v = 0;
  for (char c : pid) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v <= std::numeric_limits<uint32_t>::max();
}

std::string workerPipeName(std::string_view generation) {
  std::string name(workerPipePrefix);
  name += generation;
  return name;
}

std::string runFolderFile(std::string_view runFolder, std::string_view name) {
  return (fs::path(std::string(runFolder)) / std::string(name)).string();
}

std::string runMarkerPath(std::string_view runFolder, std::string_view generation) {
  return generationFile(runFolder, "run-", generation, "");
}
std::string workerStatusPath(std::string_view runFolder, std::string_view generation) {
  return generationFile(runFolder, "status-", generation, ".txt");
}
std::string workerStatsPath(std::string_view runFolder, std::string_view generation) {
  return generationFile(runFolder, "stats-", generation, ".txt");
}
std::string speedRequestPath(std::string_view runFolder, std::string_view generation) {
  return generationFile(runFolder, "speed-request-", generation, ".json");
}
std::string speedResultPath(std::string_view runFolder, std::string_view generation) {
  return generationFile(runFolder, "speed-result-", generation, ".json");
}
std::string recoveryStatusPath(std::string_view runFolder, std::string_view generation) {
  return generationFile(runFolder, "recovery-status-", generation, ".txt");
}

base::Error writeWorkerStatusAtomic(std::string_view target, std::string_view content) {
  return writeFileAtomic(std::string(target), content, "worker-status");
}

base::Error writeStats(std::string_view path, int64_t received, int64_t sent,
                       std::string_view exitIP) {
  std::string text = base::sprintf("rx=%d\ntx=%d\nvpn_ip=%s\n", received, sent, exitIP);
  return writeFileAtomic(std::string(path), text, "worker-stats");
}

std::string readWorkerStatus(std::string_view path) {
  auto content = readPlainFile(path);
  if (!content) return "";
  return std::string(base::trimSpace(*content));
}

workerStats parseWorkerStats(std::string_view content) {
  workerStats out;
  forEachPair(content, [&](std::string_view key, std::string_view value) {
    if (key != "rx" && key != "tx") return true;
    auto v = parseInt64(base::trimSpace(value));
    if (!v) return true;
    if (key == "rx") {
      out.received = *v;
      out.valid = true;
    } else {
      out.sent = *v;
    }
    return true;
  });
  return out;
}

std::pair<std::string, bool> parseVPNExternalIP(std::string_view content) {
  std::pair<std::string, bool> out{"", false};
  forEachPair(content, [&](std::string_view key, std::string_view value) {
    if (key != "vpn_ip") return true;
    out.first = std::string(base::trimSpace(value));
    out.second = !out.first.empty();
    return false;
  });
  return out;
}

workerStats readWorkerStats(std::string_view path) {
  auto content = readPlainFile(path);
  if (!content) return {};
  return parseWorkerStats(*content);
}

std::pair<std::string, bool> readVPNExternalIP(std::string_view path) {
  auto content = readPlainFile(path);
  if (!content) return {"", false};
  return parseVPNExternalIP(*content);
}

}  // namespace tessaline
