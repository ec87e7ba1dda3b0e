// The in-memory module loader: a library loads from bytes held in memory,
// from a sealed anonymous file, and bad images fail with Windows' codes.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/win/memory_module.h"
#include "testbed/topology/build_tree.h"

namespace {

std::vector<char> fixtureImage() {
  std::ifstream in(tessaline::testbed::builtFile(MODULE_FIXTURE_PATH), std::ios::binary);
  return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}

std::string mapsText() {
  std::ifstream in("/proc/self/maps");
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(MemoryModule, LoadsFromBytesAndResolvesExports) {
  std::vector<char> image = fixtureImage();
  ASSERT_FALSE(image.empty());
  win::HMEMORYMODULE m = win::MemoryLoadLibrary(image.data(), image.size());
  ASSERT_NE(m, nullptr) << win::GetLastError();
  image.assign(image.size(), 0);  // the loader holds its own copy
  auto answer = reinterpret_cast<int (*)()>(win::MemoryGetProcAddress(m, "fixture_answer"));
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer(), 42);
  // Mapped from an anonymous memory file, not from a file on disk.
  EXPECT_NE(mapsText().find("/memfd:memory-module"), std::string::npos);
  EXPECT_EQ(mapsText().find(tessaline::testbed::builtFile(MODULE_FIXTURE_PATH)), std::string::npos);

  EXPECT_EQ(win::MemoryGetProcAddress(m, "not_exported"), nullptr);
  EXPECT_EQ(win::GetLastError(), win::ERROR_PROC_NOT_FOUND);
  EXPECT_EQ(win::MemoryFreeLibrary(m), win::TRUE);
}

TEST(MemoryModule, BadImagesFail) {
  const std::string garbage = "MZ this is no library";
  EXPECT_EQ(win::MemoryLoadLibrary(garbage.data(), garbage.size()), nullptr);
  EXPECT_EQ(win::GetLastError(), win::ERROR_BAD_EXE_FORMAT);
  EXPECT_EQ(win::MemoryLoadLibrary(garbage.data(), 0), nullptr);
  EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_PARAMETER);
  EXPECT_EQ(win::MemoryGetProcAddress(nullptr, "fixture_answer"), nullptr);
  EXPECT_EQ(win::MemoryFreeLibrary(nullptr), win::FALSE);
}

}  // namespace
