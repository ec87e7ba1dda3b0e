// The account's upkeep while signed in: the minute refresh of the account
// answer, presets, servers and labels, and the long-poll session watch that
// notices at once when the service ends the session. Both run from a sign-in
// (or the checked automatic connect) until the account state is reset.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "base/error.h"
#include "vpn/client/cmd/tessaline/ui/client_ui_windows.h"

namespace tessaline {

// The time of the upkeep's timers. The host's serves every timer from the
// process's one deadline thread; tests put a clock in place that they move on
// themselves, so that minutes of upkeep pass in no time.
struct upkeepClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  // fire runs on the UI thread once d has passed, unless stop closed first.
  std::function<void(std::chrono::nanoseconds d, const stopSignal& stop,
                     std::function<void()> fire)>
      after;
};
upkeepClock hostUpkeepClock();
// Process-wide; replaced before the upkeep starts.
upkeepClock& upkeepClockInForce();

inline constexpr std::chrono::seconds kRefreshInterval{60};
inline constexpr std::chrono::seconds kWatchBackoffBase{15};
inline constexpr std::chrono::seconds kUpkeepMaximumInterval{600};
inline constexpr std::chrono::milliseconds kWatchRestartDelay{250};
// A watch the service ends quietly sooner than this did not wait for an event.
inline constexpr std::chrono::seconds kWatchShortestQuietEnd{5};

// base doubled once per failure (at most four times), capped at maximum,
// then moved by up to a seventh either way; draw(n) is uniform in [0, n].
std::chrono::nanoseconds jitteredClientIntervalWith(std::chrono::nanoseconds base, int32_t failures,
                                                    std::chrono::nanoseconds maximum,
                                                    const std::function<int64_t(int64_t)>& draw);
// On the process's own seeded generator.
std::chrono::nanoseconds jitteredClientInterval(std::chrono::nanoseconds base, int32_t failures,
                                                std::chrono::nanoseconds maximum);

// Once per signed-in period; later calls do nothing while it runs.
void startAutoRefresh(clientUI& ui);
void stopAutoRefresh(clientUI& ui);

// A watch for the current token, unless one already runs for the same stop
// and token, or stop is no longer the running upkeep's.
void watchAccountSessionAsync(clientUI& ui, const stopSignal& stop);

// The lease of a new watch and whether it starts.
std::pair<accountWatchLease, bool> beginAccountWatch(accountSessionWatchCoordinator& watch,
                                                     const stopSignal& stop,
                                                     const std::string& token);
// True when lease is the active one, which is then cleared.
bool completeAccountWatch(accountSessionWatchCoordinator& watch, const accountWatchLease& lease);
// Its generation moves on and no lease stays active.
void resetAccountWatch(accountSessionWatchCoordinator& watch);

// One refresh; nothing while another runs or the window is busy.
void refreshServerSessionAsync(clientUI& ui);
bool serverRefreshResultIsCurrent(uint64_t generation, uint64_t currentGeneration,
                                  const std::string& tokenUsed, const std::string& currentToken);

// An account operation that will replace the token (the password change)
// marks the token it spends while its answer is on the way: the service ends
// that token's session first, and that end is not the end of the account's.
void beginAccountTokenReplacement(clientUI& ui, const std::string& token);
void endAccountTokenReplacement(clientUI& ui, const std::string& token);
// The service's report that token's session ended concerns the account still
// signed in: token is current and no replacement of it is on the way.
bool sessionEndConcernsCurrentAccount(const clientUI& ui, const std::string& token);

}  // namespace tessaline
