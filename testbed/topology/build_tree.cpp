#include "testbed/topology/build_tree.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

namespace tessaline::testbed {
namespace {

namespace fs = std::filesystem;

// A test that cannot find its tools can prove nothing: it stops at once and
// says why, rather than failing later on a missing file.
[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "build tree: %s\n", why.c_str());
  std::abort();
}

std::string findBuildRoot() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) fail("cannot read /proc/self/exe: " + ec.message());
  for (fs::path dir = self.parent_path(); !dir.empty(); dir = dir.parent_path()) {
    if (fs::exists(dir / "CMakeCache.txt")) return dir.string();
    if (dir == dir.root_path()) break;
  }
  fail("no CMakeCache.txt above " + self.string());
}

std::string findSourceRoot() {
  const std::string cache = buildRoot() + "/CMakeCache.txt";
  std::ifstream in(cache);
  const std::string key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key)) return line.substr(key.size());
  fail(cache + " names no source tree");
}

const char* under(const std::string& root, const char* relative) {
  static std::mutex mu;
  static std::map<std::string, std::string> paths;
  std::string full = (fs::path(root) / relative).lexically_normal().string();
  std::lock_guard lock(mu);
  return paths.try_emplace(full, full).first->second.c_str();
}

}  // namespace

const std::string& buildRoot() {
  static const std::string root = findBuildRoot();
  return root;
}

const std::string& sourceRoot() {
  static const std::string root = findSourceRoot();
  return root;
}

const char* builtFile(const char* relative) {
  return under(buildRoot(), relative);
}

const char* sourceFile(const char* relative) {
  return under(sourceRoot(), relative);
}

}  // namespace tessaline::testbed
