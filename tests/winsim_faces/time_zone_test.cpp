// System time and the host's time zone, kept in the host state.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "platform/win/timezoneapi.h"
#include "platform/winsim/sim_time_zone.h"

namespace {

class TimeZone : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "winsim-tz-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    ::setenv("TESSALINE_WINSIM_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::filesystem::path dir_;
};

win::SYSTEMTIME at(int y, int mo, int d, int h, int mi, int s, int ms = 0) {
  win::SYSTEMTIME st{};
  st.wYear = static_cast<win::WORD>(y);
  st.wMonth = static_cast<win::WORD>(mo);
  st.wDay = static_cast<win::WORD>(d);
  st.wHour = static_cast<win::WORD>(h);
  st.wMinute = static_cast<win::WORD>(mi);
  st.wSecond = static_cast<win::WORD>(s);
  st.wMilliseconds = static_cast<win::WORD>(ms);
  return st;
}

std::string text(const win::SYSTEMTIME& t) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u.%03u dow=%u", t.wYear, t.wMonth,
                t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds, t.wDayOfWeek);
  return buf;
}

TEST_F(TimeZone, UtcUnlessTheHostIsSetOtherwise) {
  win::TIME_ZONE_INFORMATION tz{};
  EXPECT_EQ(win::GetTimeZoneInformation(&tz), win::TIME_ZONE_ID_UNKNOWN);
  EXPECT_EQ(tz.Bias, 0);
  win::SYSTEMTIME utc = at(2026, 12, 31, 22, 30, 5, 7), local{};
  ASSERT_TRUE(win::SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local));
  EXPECT_EQ(text(local), "2026-12-31 22:30:05.007 dow=4");

  ASSERT_FALSE(winsim::sim::setTimeZone(-180, "Russian Standard Time"));
  ASSERT_EQ(win::GetTimeZoneInformation(&tz), win::TIME_ZONE_ID_UNKNOWN);
  EXPECT_EQ(tz.Bias, -180);
  EXPECT_EQ(std::u16string(tz.StandardName), u"Russian Standard Time");
  ASSERT_TRUE(win::SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local));
  EXPECT_EQ(text(local), "2027-01-01 01:30:05.007 dow=5");  // past midnight and the year

  win::TIME_ZONE_INFORMATION west{};
  west.Bias = 300;  // an explicit zone wins over the host's
  ASSERT_TRUE(win::SystemTimeToTzSpecificLocalTime(&west, &utc, &local));
  EXPECT_EQ(text(local), "2026-12-31 17:30:05.007 dow=4");
}

TEST_F(TimeZone, FileTimesAndSystemTimesConvert) {
  struct Case {
    uint64_t ticks;
    const char* when;
  };
  for (const Case& c : {Case{116444736000000000ULL, "1970-01-01 00:00:00.000 dow=4"},
                        Case{0, "1601-01-01 00:00:00.000 dow=1"},
                        Case{133801632001230000ULL, "2025-01-01 00:00:00.123 dow=3"}}) {
    win::FILETIME ft{static_cast<win::DWORD>(c.ticks), static_cast<win::DWORD>(c.ticks >> 32)};
    win::SYSTEMTIME st{};
    ASSERT_TRUE(win::FileTimeToSystemTime(&ft, &st));
    EXPECT_EQ(text(st), c.when);
    win::FILETIME back{};
    ASSERT_TRUE(win::SystemTimeToFileTime(&st, &back));
    EXPECT_EQ((uint64_t{back.dwHighDateTime} << 32) | back.dwLowDateTime, c.ticks);
  }
  win::FILETIME now{};
  win::GetSystemTimeAsFileTime(&now);
  EXPECT_GT((uint64_t{now.dwHighDateTime} << 32) | now.dwLowDateTime, 133801632000000000ULL);

  win::SYSTEMTIME bad = at(2026, 2, 30, 0, 0, 0);
  win::FILETIME out{};
  EXPECT_FALSE(win::SystemTimeToFileTime(&bad, &out));
  EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_PARAMETER);
}

}  // namespace
