/*
 * Derives the two hand-off file names from the path of the statistics file, so the files of one
 * generation sit in one directory and share one generation text; only the path text is parsed and
 * no file is opened.
 */
#include "vpn/client/cmd/tessaline/speedtest/speed_test_paths.h"

#include <filesystem>

namespace tessaline {

base::Result<workerSpeedTestFiles> workerSpeedTestPaths(std::string_view statsPath) {
  namespace fs = std::filesystem;
  fs::path stats{std::string(statsPath)};
  std::string name = stats.filename().string();
  constexpr std::string_view prefix = "stats-", suffix = ".txt";
  if (name.size() < prefix.size() + suffix.size() || !name.starts_with(prefix) ||
      !name.ends_with(suffix)) {
    return base::newError("некорректный путь счётчиков VPN-worker");
  }
  std::string generation = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  // stats-7.txt gives 7, while stats-.txt passes the test above but leaves nothing here and fails.
  if (generation.empty() || generation.find_first_of("\\/:") != std::string::npos) {
    return base::newError("некорректное поколение теста скорости");
  }
  fs::path dir = stats.parent_path();
  return workerSpeedTestFiles{(dir / ("speed-request-" + generation + ".json")).string(),
                              (dir / ("speed-result-" + generation + ".json")).string()};
}

}  // namespace tessaline
