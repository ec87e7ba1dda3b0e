// The interactive client's one state record. It exists once per process,
// lives as long as the window loop, and is touched on the UI thread only:
// background work hands its results back through uiSynchronize (ui_sync).
// Widgets are owned by their Qt parents; the record only points at them, and
// a pointer is null while the active window has no such widget.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QIcon>
#include <QPointer>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "vpn/client/cmd/tessaline/account/login.h"
#include "vpn/client/cmd/tessaline/common/server_config.h"
#include "vpn/client/cmd/tessaline/settings/settings.h"
#include "vpn/client/cmd/tessaline/support/support_tickets.h"
#include "vpn/client/cmd/tessaline/ui/owned_threads_windows.h"
#include "vpn/client/cmd/tessaline/update/update_manifest.h"
#include "vpn/client/cmd/tessaline/worker/worker_launch_windows.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QWidget;

namespace tessaline {

// Custom-painted widgets and pictures, each in a file of its own.
class smoothImage;
class powerButton;
class headerButton;
class updateActionButton;
class betaNavItem;
class trayIcon;
class updateCheckCoordinator;

// Which picture the power button shows.
enum class powerVisualState { off, waiting, on, failed };

// A signal closed once to stop a timer or to cancel an attempt. An empty one
// (no context) means that nothing runs.
struct stopSignal {
  base::ContextPtr done;
  std::function<void()> cancel;

  explicit operator bool() const { return done != nullptr; }
  bool closed() const { return done && done->done(); }
};
stopSignal newStopSignal();
// Closes the signal when set and clears the field.
void closeAndClear(stopSignal& signal);

struct loginCredentials {
  std::string gateway;
  std::string name;
  std::string password;
};

// One lease of the long-poll session watch: its generation, the signal that
// stops it and the token it watches.
struct accountWatchLease {
  uint64_t generation = 0;
  stopSignal stop;
  std::string token;
};
struct accountSessionWatchCoordinator {
  uint64_t generation = 0;
  accountWatchLease active;
  bool hasActive = false;
};

// A promo redemption that no answer has settled yet: the same code goes out
// again under the same request id, so the service applies it at most once.
struct pendingPromoRequest {
  uint64_t generation = 0;  // the accountGeneration it was drawn under
  std::string code;
  std::string requestID;
};

struct clientUI {
  clientUI();
  ~clientUI();
  clientUI(const clientUI&) = delete;
  clientUI& operator=(const clientUI&) = delete;

  // Window, tray and images.
  QPointer<QWidget> mw;
  std::shared_ptr<trayIcon> tray;
  QIcon appIcon;
  QIcon betaBrandIcon;
  std::shared_ptr<smoothImage> accountIcon, supportIcon, settingsIcon, speedTestIconLight,
      speedTestIconDark;
  std::shared_ptr<smoothImage> powerOffIcon, powerWaitingDimIcon, powerWaitingIcon, powerOnIcon,
      powerFailedIcon;
  std::shared_ptr<smoothImage> deviceWindowsIcon, deviceAndroidIcon, deviceLinuxIcon,
      deviceAppleIcon, deviceMobileIcon;

  // Sign-in card.
  QLineEdit* nameEdit = nullptr;
  QLineEdit* passEdit = nullptr;
  QCheckBox* rememberCheck = nullptr;
  QWidget* authCard = nullptr;
  QPushButton* loginBtn = nullptr;

  // Header actions.
  headerButton* settingsBtn = nullptr;
  headerButton* speedTestBtn = nullptr;
  headerButton* accountBtn = nullptr;
  headerButton* supportBtn = nullptr;

  // Connection card.
  QWidget* connectionCard = nullptr;
  QComboBox* serverCombo = nullptr;
  QComboBox* protocolCombo = nullptr;
  powerButton* powerWidget = nullptr;
  QLabel* powerHint = nullptr;
  QLabel* subscriptionLabel = nullptr;
  QLabel* serverHint = nullptr;

  // Status.
  QLabel* statusTitle = nullptr;
  QLabel* statusDetail = nullptr;
  QLabel* statusIndicator = nullptr;

  // Information row.
  QWidget* additionalInfoRow = nullptr;
  QWidget* externalIPCell = nullptr;
  QWidget* providerIPCell = nullptr;
  QWidget* sessionTimeCell = nullptr;
  QWidget* serverInfoCell = nullptr;
  QWidget* locationInfoCell = nullptr;
  QLabel* externalIPValue = nullptr;
  QLabel* providerIPValue = nullptr;
  QLabel* durationValue = nullptr;
  QLabel* serverValue = nullptr;
  QLabel* locationValue = nullptr;
  std::string providerIP;

  // Protection and traffic.
  QLabel* protectionValue = nullptr;
  QLabel* downloadValue = nullptr;
  QLabel* uploadValue = nullptr;

  // Update card.
  QWidget* updateCard = nullptr;
  QLabel* updateLabel = nullptr;
  updateActionButton* updateBtn = nullptr;
  std::string updateButtonLabel;
  bool updateButtonDown = false;

  // Beta window only.
  betaNavItem* betaAccountNav = nullptr;
  betaNavItem* betaSpeedTestNav = nullptr;
  betaNavItem* betaSupportNav = nullptr;
  betaNavItem* betaSettingsNav = nullptr;
  QListWidget* betaTicketList = nullptr;
  QLabel* betaTicketHint = nullptr;
  QPushButton* betaNewTicketBtn = nullptr;
  std::vector<supportTicketSummary> betaTicketItems;
  std::vector<std::string> betaTicketLabels;

  // The dark list-box colouring's clean-up, run once.
  std::function<void()> listColorCleanup;

  // Settings and sign-in.
  clientSettings settings;
  loginCredentials remembered;
  bool hasRemembered = false;
  loginCredentials credentials;
  // The trust decision of the current sign-in, used by every account call.
  std::string credentialsFingerprint;

  // Account and servers.
  loginResponse accountResponse;
  std::vector<serverConfig> servers;
  std::vector<std::string> serverLabels;
  int reachable = 0;
  std::string accountName;
  pendingPromoRequest promoRequest;

  // Tunnel.
  std::shared_ptr<tunnel> active;
  std::chrono::system_clock::time_point connectedAt{};

  // Timers' stop signals.
  stopSignal monitorStop;
  // The monitor and the internet check of the connected tunnel; the state
  // stops and joins them as it goes.
  ownedThreads monitorThreads;
  stopSignal refreshStop;
  stopSignal updateStop;
  stopSignal supportStop;
  stopSignal powerAnimationStop;

  // The update checks' coordinator guards its own fields with its lock.
  std::shared_ptr<updateCheckCoordinator> updateChecks;

  // Update state.
  std::string updatePath;
  updateManifest pendingUpdate;
  bool updateCheckBusy = false;
  bool updatePreflightBusy = false;
  bool updateInstallBusy = false;
  std::string lastUpdateNotified;

  // Support state.
  bool supportCheckBusy = false;
  uint64_t supportFetchGeneration = 0;
  std::string supportFetchToken;
  std::vector<supportTicketSummary> supportTickets;
  bool supportTicketsReady = false;
  std::string supportTicketsETag;
  std::vector<std::function<void(const std::vector<supportTicketSummary>&, const base::Error&)>>
      supportFetchWaiters;
  bool supportOpenBusy = false;
  int64_t supportUnread = 0;
  std::string lastSupportNotified;

  // Speed test.
  bool speedTestRunning = false;

  // Account upkeep.
  bool serverRefreshBusy = false;
  uint64_t serverRefreshGeneration = 0;
  uint64_t accountGeneration = 0;
  accountSessionWatchCoordinator accountWatch;
  bool accountLogoutInProgress = false;
  std::atomic<int32_t> accountCheckFailures{0};
  std::atomic<int32_t> metadataRefreshFailures{0};
  // The token a password change is spending while its answer is on the way.
  std::string replacingAccountToken;

  // Connection control.
  std::string connectivityProblem;
  bool busy = false;
  uint64_t connectionAttempt = 0;
  stopSignal connectionCancel;
  std::shared_ptr<base::Channel<base::Error>> connectionDone;
  bool disconnectRetry = false;

  // Life cycle and tray.
  bool exitRequested = false;
  bool restartRequested = false;
  bool trayHintShown = false;
  std::chrono::steady_clock::time_point lastTrayClick{};

  // Power button.
  powerVisualState powerState = powerVisualState::off;
  bool powerPulse = false;

  // The background halves of sign-in, connect, disconnect, the address look-up
  // and the update checks. Last, so the first to go: they are joined before
  // any field they hand back to, once the destructor has closed their stops.
  ownedThreads work;
};

}  // namespace tessaline
