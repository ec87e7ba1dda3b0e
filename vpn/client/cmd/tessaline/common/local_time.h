// Wall-clock time in the zone the system is set to.
#pragma once

#include <chrono>

#include "platform/win/timezoneapi.h"

namespace tessaline {

// The calendar fields of t in the system's zone; zeroes when t lies outside
// what Windows can express (before 1601).
win::SYSTEMTIME localSystemTime(std::chrono::system_clock::time_point t);
// Local time minus UTC.
std::chrono::seconds localZoneOffset(std::chrono::system_clock::time_point t);

}  // namespace tessaline
