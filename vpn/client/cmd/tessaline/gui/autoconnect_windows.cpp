/*
 * Starts the connect with a stored session only after the account service has accepted its
 * management token. The begin step marks the window busy and runs the check on a detached thread,
 * which hands the result back to the finish step through the UI loop. That step either reports why
 * the connect is not started, or loads the cached session and connects. Busy is set by the first
 * step and cleared by the last.
 */
#include "vpn/client/cmd/tessaline/gui/autoconnect_windows.h"

#include <thread>
#include <utility>

#include "base/strings.h"
#include "vpn/client/cmd/tessaline/account/account_api.h"
#include "vpn/client/cmd/tessaline/account/account_errors.h"
#include "vpn/client/cmd/tessaline/account/service_endpoint.h"
#include "vpn/client/cmd/tessaline/ui/account_reset_windows.h"
#include "vpn/client/cmd/tessaline/ui/controller_windows.h"
#include "vpn/client/cmd/tessaline/ui/session_windows.h"
#include "vpn/client/cmd/tessaline/ui/status_windows.h"
#include "vpn/client/cmd/tessaline/ui/ui_sync_windows.h"
#include "vpn/client/cmd/tessaline/ui/upkeep_windows.h"

namespace tessaline {
namespace {

void finishValidatedAutoConnect(clientUI& ui, const serverConfig& session, const base::Error& err) {
  // Runs before a status is set, so the message below is written after whatever the reset does.
  resetValidatedAutoConnectSession(ui, err);
  setBusy(ui, false);
  if (err && base::is(err, errAccountSessionExpired())) {
    setStatus(ui, "Сессия аккаунта завершена",
              "Срок сессии истёк. Войдите в аккаунт снова. Сохранённые данные входа оставлены на "
              "этом компьютере.",
              warningColor);
    return;
  }
  if (err && base::is(err, errAccountSessionRevoked())) {
    setStatus(ui, "Устройство удалено из аккаунта",
              "VPN-сессия завершена. При повторном входе мы отправим письмо для подтверждения "
              "устройства.",
              warningColor);
    return;
  }
  // Neither expired nor revoked: the policy gave {false, false}, so the account state stays as it
  // was.
  if (err) {
    setStatus(ui, "Автоподключение не запущено",
              "Не удалось проверить актуальность сессии устройства. Войдите в аккаунт и повторите "
              "подключение.",
              warningColor);
    return;
  }
  loadCachedSession(ui, session);
  // The session keeps the pin its sign-in trusted; every account call of
  // this start verifies the service by it.
  ui.credentialsFingerprint = session.AccountResolverFingerprint;
  startAutoRefresh(ui);
  beginConnectOne(ui, {}, normalizeProtocolMode(ui.settings.effectiveProtocolMode()),
                  "Автоподключение", false, session);
}

}  // namespace

// The second value decides whether to reset, the first is handed to the reset: expired gives
// {true, true}, revoked {false, true}.
std::pair<bool, bool> validatedAutoConnectResetPolicy(const base::Error& err) {
  if (err && base::is(err, errAccountSessionRevoked())) return {false, true};
  if (err && base::is(err, errAccountSessionExpired())) return {true, true};
  return {false, false};
}

std::pair<bool, bool> resetValidatedAutoConnectSession(clientUI& ui, const base::Error& err) {
  auto policy = validatedAutoConnectResetPolicy(err);
  if (policy.second) resetAccountState(ui, policy.first);
  return policy;
}

void beginValidatedAutoConnect(clientUI& ui, const serverConfig& session) {
  const std::string token(base::trimSpace(session.AccountManagementToken));
  // Without a token there is nothing to check, so the session is forgotten and the window does not
  // go busy.
  if (token.empty()) {
    clearLastSession();
    return;
  }
  setBusy(ui, true);
  setStatus(ui, "Проверка сессии", "Проверяю, что это устройство всё ещё привязано к аккаунту…",
            accentColor);
  // The loop is taken on the calling thread and the session is copied; ui is held by reference and
  // must outlive the thread.
  std::thread([&ui, loop = uiLoopContext(), session, token] {
    base::Error err =
        checkClientSession(accountServiceEndpoint(), session.AccountResolverFingerprint, token);
    uiSynchronizeWithin(loop,
                        [&ui, session, err] { finishValidatedAutoConnect(ui, session, err); });
  }).detach();
}

}  // namespace tessaline
