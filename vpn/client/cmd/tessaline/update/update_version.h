// The build's version and release channel, the update platform they give,
// and the precedence of version texts. Pure functions, safe on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tessaline {

// The version of this build, a build setting.
std::string clientVersion();
// The release channel of this build: "stable", or "beta".
std::string releaseChannel();

// "windows-beta" for the beta channel (trimmed, any letter case), else "windows".
std::string updatePlatformFor(std::string_view channel);
std::string updatePlatform();

struct semanticVersion {
  bool valid = false;
  int64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> prerelease;
};

// "1.4.84", "v1.4.84" or "1.5.0-rc.1"; no build metadata.
semanticVersion parseSemanticVersion(std::string_view text);
// -1, 0 or 1: the order of two pre-release identifier lists.
int comparePrerelease(const std::vector<std::string>& a, const std::vector<std::string>& b);
// True when a and b are both valid and a ranks strictly below b.
bool versionLess(std::string_view a, std::string_view b);

}  // namespace tessaline
