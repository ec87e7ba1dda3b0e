#include "platform/winsim/drive_map.h"

#include <cctype>
#include <filesystem>

#include "base/format.h"
#include "base/winpath.h"
#include "platform/winsim/sim_control.h"
#include "platform/winsim/state_store.h"

namespace winsim {
namespace {

constexpr const char* kDrivesDoc = "drives";

std::optional<std::string> driveFolder(char letter) {
  auto doc = readState(kDrivesDoc);
  if (!doc) return std::nullopt;
  auto it = doc->find(std::string(1, static_cast<char>(std::toupper(letter))));
  if (it == doc->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool isDriveLetter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace

std::optional<std::string> hostPathOfDrivePath(std::string_view p) {
  if (p.size() < 2 || !isDriveLetter(p[0]) || p[1] != ':') return std::nullopt;
  if (p.size() > 2 && p[2] != '\\' && p[2] != '/') return std::nullopt;
  auto root = driveFolder(p[0]);
  if (!root) return std::nullopt;
  // "C:\..\x" is "C:\x": clean keeps the volume and drops what climbs past it.
  std::string cleaned = base::winpath::clean(p.size() == 2 ? std::string(p) + "\\" : p);
  std::string rest = cleaned.substr(2);
  for (char& c : rest) {
    if (c == '\\') c = '/';
  }
  std::string out = *root;
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  if (rest != "/") out += rest;
  return out;
}

std::optional<std::string> drivePathOfHost(std::string_view hostPath) {
  auto doc = readState(kDrivesDoc);
  if (!doc) return std::nullopt;
  std::optional<std::string> best;
  size_t bestLen = 0;
  for (auto& [letter, folder] : doc->items()) {
    if (!folder.is_string() || letter.size() != 1) continue;
    std::string root = folder.get<std::string>();
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    bool under = hostPath == root ||
                 (hostPath.size() > root.size() && hostPath.substr(0, root.size()) == root &&
                  (root == "/" || hostPath[root.size()] == '/'));
    if (!under || (best && root.size() <= bestLen)) continue;
    std::string rest(hostPath.substr(root == "/" ? 0 : root.size()));
    for (char& c : rest) {
      if (c == '/') c = '\\';
    }
    best = letter + ":" + (rest.empty() ? "\\" : rest);
    bestLen = root.size();
  }
  return best;
}

namespace sim {

base::Error mapDrive(char letter, const std::filesystem::path& hostFolder) {
  if (!isDriveLetter(letter))
    return base::errorf("simulated host: %q is no drive letter", std::string(1, letter));
  if (!hostFolder.is_absolute()) {
    return base::errorf("simulated host: drive %c: needs an absolute folder, not %q", letter,
                        hostFolder.string());
  }
  std::string folder = hostFolder.lexically_normal().string();
  return updateState(kDrivesDoc, [&](nlohmann::json& doc) -> base::Error {
    doc[std::string(1, static_cast<char>(std::toupper(letter)))] = folder;
    return base::Error();
  });
}

base::Error unmapDrive(char letter) {
  return updateState(kDrivesDoc, [&](nlohmann::json& doc) -> base::Error {
    doc.erase(std::string(1, static_cast<char>(std::toupper(letter))));
    return base::Error();
  });
}

}  // namespace sim
}  // namespace winsim
