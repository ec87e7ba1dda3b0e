#include <gtest/gtest.h>

#include <cstring>

#include "platform/win/memoryapi.h"

namespace {

constexpr size_t kBlock = 1 << 20;

TEST(VirtualMemory, ABlockIsZeroedWritableAndFreedOnce) {
  auto* p = static_cast<unsigned char*>(
      win::VirtualAlloc(nullptr, kBlock, win::MEM_COMMIT | win::MEM_RESERVE, win::PAGE_READWRITE));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p[0], 0);
  EXPECT_EQ(p[kBlock - 1], 0);
  std::memset(p, 0xab, kBlock);
  // Only the start of a live block is a block: an inner address or a second
  // release must not unmap anything.
  EXPECT_FALSE(win::VirtualFree(p + 4096, 0, win::MEM_RELEASE));
  EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_ADDRESS);
  EXPECT_EQ(p[kBlock - 1], 0xab);
  EXPECT_TRUE(win::VirtualFree(p, 0, win::MEM_RELEASE));
  EXPECT_FALSE(win::VirtualFree(p, 0, win::MEM_RELEASE));
  EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_ADDRESS);
}

TEST(VirtualMemory, FormsOutsideWhatCallersUseAreRefused) {
  struct Row {
    const char* what;
    win::SIZE_T size;
    win::DWORD type;
    win::DWORD protect;
  };
  const Row rows[] = {
      {"no size", 0, win::MEM_COMMIT | win::MEM_RESERVE, win::PAGE_READWRITE},
      {"reserve only", kBlock, win::MEM_RESERVE, win::PAGE_READWRITE},
      {"other protection", kBlock, win::MEM_COMMIT | win::MEM_RESERVE, 0x40},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(win::VirtualAlloc(nullptr, r.size, r.type, r.protect), nullptr) << r.what;
    EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_PARAMETER) << r.what;
  }
  void* p =
      win::VirtualAlloc(nullptr, kBlock, win::MEM_COMMIT | win::MEM_RESERVE, win::PAGE_READWRITE);
  ASSERT_NE(p, nullptr);
  // A release names the whole block by its address alone.
  EXPECT_FALSE(win::VirtualFree(p, kBlock, win::MEM_RELEASE));
  EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(win::VirtualFree(p, 0, win::MEM_RELEASE));
}

}  // namespace
