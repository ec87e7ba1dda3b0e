#include "vpn/client/cmd/tessaline/worker/worker_paths_windows.h"

#include <filesystem>
#include <system_error>

#include "base/utf16.h"
#include "base/winpath.h"
#include "platform/win/fileapi.h"
#include "vpn/client/cmd/tessaline/worker/run_folder_windows.h"

namespace tessaline {
namespace {

namespace fs = std::filesystem;

std::optional<fs::path> absolutePath(std::string_view p) {
  std::error_code ec;
  fs::path abs = fs::absolute(fs::path(std::string(p)), ec);
  if (ec) return std::nullopt;
  return abs.lexically_normal();
}

struct generationFile {
  std::string_view path;
  std::string_view prefix;
  std::string_view suffix;
};

// The generation the file names, or the check's error.
base::Result<std::string> generationOf(const generationFile& f, const fs::path& runFolder) {
  auto abs = absolutePath(f.path);
  if (!abs || !base::winpath::equalFold(abs->parent_path().string(), runFolder.string())) {
    return base::newError("служебный путь VPN-worker находится вне рабочего каталога");
  }
  std::string name = abs->filename().string();
  if (name.size() < f.prefix.size() + f.suffix.size() || !name.starts_with(f.prefix) ||
      !name.ends_with(f.suffix)) {
    return base::newError("некорректное имя служебного файла VPN-worker");
  }
  std::string generation =
      name.substr(f.prefix.size(), name.size() - f.prefix.size() - f.suffix.size());
  if (generation.empty() || generation.find_first_of("\\/:") != std::string::npos) {
    return base::newError("некорректное поколение VPN-worker");
  }
  return generation;
}

bool plainMarker(std::string_view path) {
  auto w = base::toUtf16(path);
  if (!w.ok()) return false;
  win::DWORD attrs = win::GetFileAttributesW(w->c_str());
  // GetFileAttributesW reports a link itself rather than its target.
  return attrs != win::INVALID_FILE_ATTRIBUTES && !(attrs & win::FILE_ATTRIBUTE_REPARSE_POINT);
}

}  // namespace

base::Result<std::string> validateWorkerPaths(std::string_view pipeName,
                                              std::string_view statusPath,
                                              std::string_view runMarkerPath,
                                              std::string_view statsPath) {
  auto dir = runDir();
  if (!dir.ok()) return dir.error();
  auto runFolder = absolutePath(*dir);
  if (!runFolder)
    return base::newError("служебный путь VPN-worker находится вне рабочего каталога");
  // The folder itself, without a trailing separator, as parent_path gives it.
  fs::path folder = runFolder->has_filename() ? *runFolder : runFolder->parent_path();
  const generationFile files[] = {
      {statusPath, "status-", ".txt"}, {runMarkerPath, "run-", ""}, {statsPath, "stats-", ".txt"}};
  std::string generation;
  for (const generationFile& f : files) {
    auto g = generationOf(f, folder);
    if (!g.ok()) return g.error();
    if (!generation.empty() && *g != generation) {
      return base::newError("служебные файлы относятся к разным поколениям VPN-worker");
    }
    generation = *g;
  }
  if (pipeName != workerPipeName(generation)) {
    return base::newError("защищённый канал не соответствует поколению VPN-worker");
  }
  if (!plainMarker(runMarkerPath)) {
    return base::newError("метка запуска VPN-worker недоступна или небезопасна");
  }
  return folder.string();
}

}  // namespace tessaline
