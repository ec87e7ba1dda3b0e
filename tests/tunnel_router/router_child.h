// The command line by which the router crash test starts this binary as the
// router's own process.
#pragma once

namespace routertest {

inline constexpr const char* kRouterChildMode = "-router-child";

}  // namespace routertest
