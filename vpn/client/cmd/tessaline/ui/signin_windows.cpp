/*
 * Signs the user in. beginAuthentication reads the form and starts background work, which settles
 * the gateway's certificate, logs the device in, syncs the routing presets and measures the
 * servers. That work reaches the window only through uiSynchronizeWithin, for the status lines,
 * the certificate question and the outcome alike. What it learns travels in one
 * authenticationResult, which finishAuthentication moves into clientUI; a failure goes through
 * finishAuthenticationError instead.
 */
#include "vpn/client/cmd/tessaline/ui/signin_windows.h"

#include <memory>
#include <thread>
#include <utility>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QSignalBlocker>
#include <QWidget>

#include "base/channel.h"
#include "base/format.h"
#include "base/strings.h"
#include "tessaline/build_config.h"
#include "vpn/client/cmd/tessaline/account/account_errors.h"
#include "vpn/client/cmd/tessaline/account/device_identity.h"
#include "vpn/client/cmd/tessaline/account/protected_files.h"
#include "vpn/client/cmd/tessaline/account/server_ping.h"
#include "vpn/client/cmd/tessaline/account/service_endpoint.h"
#include "vpn/client/cmd/tessaline/account/service_trust.h"
#include "vpn/client/cmd/tessaline/diag/diagnostic_windows.h"
#include "vpn/client/cmd/tessaline/routing/routing_presets_sync.h"
#include "vpn/client/cmd/tessaline/ui/desktop_dialogs_windows.h"
#include "vpn/client/cmd/tessaline/ui/session_windows.h"
#include "vpn/client/cmd/tessaline/ui/status_windows.h"
#include "vpn/client/cmd/tessaline/ui/support_checks_windows.h"
#include "vpn/client/cmd/tessaline/ui/ui_sync_windows.h"
#include "vpn/client/cmd/tessaline/ui/update_checks_windows.h"
#include "vpn/client/cmd/tessaline/ui/upkeep_windows.h"
#include "vpn/client/cmd/tessaline/ui/widget_style_windows.h"

namespace tessaline {
namespace {

constexpr const char* kFingerprintQuestion =
    "Отпечаток TLS-сертификата:\n\n%s\n\nСверьте его со значением администратора. После "
    "подтверждения клиент запомнит сертификат и отклонит его неожиданную замену.";

// The key and the installation ID are separate arguments because a retry after a key conflict
// pairs the rotated public key with the installation ID of the first attempt.
loginDeviceInfo deviceInfo(const std::string& publicKey, const std::string& installationID) {
  loginDeviceInfo d;
  d.DevicePublicKey = publicKey;
  d.InstallationID = installationID;
  d.DeviceName = deviceDisplayName();
  d.DeviceType = "desktop";
  d.OS = "Windows";
  d.ClientVersion = build::kClientVersion;
  return d;
}

std::string joinedNames(const std::vector<serverConfig>& servers) {
  std::vector<std::string> names;
  for (const serverConfig& s : servers) names.push_back(s.ServerName);
  return base::joinStrings(names, ",");
}

// The device keeps its private key to itself: whatever the service put in
// the records is replaced, and the fact is logged (never the key).
void logServiceSentKeys(const std::vector<serverConfig>& servers) {
  int sent = 0;
  for (const serverConfig& s : servers) sent += s.WGPrivateKey.empty() ? 0 : 1;
  if (sent > 0) {
    diagnosticLogf(
        "account service sent device private keys; replaced by the device key; servers=%d", sent);
  }
}

// The routing preset synchronisation of a sign-in: only a revoked or
// expired session fails the sign-in.
base::Error syncPresets(const std::string& gateway, const std::string& fingerprint,
                        const std::string& token, const clientSettings& settings,
                        authenticationResult& out) {
  routingPresetSyncResult sync = syncSelectedRoutingPreset(gateway, fingerprint, token, settings);
  if (sync.err) {
    if (base::is(sync.err, errAccountSessionRevoked()) ||
        base::is(sync.err, errAccountSessionExpired())) {
      // Returned as it came, so that base::is still recognises it later: an expired session must
      // reach finishAuthenticationError as such to clear the last session.
      return sync.err;
    }
    diagnosticLogf("routing preset refresh used local state; presets=%d error=%v",
                   sync.catalog.Presets.size(), sync.err);
  } else {
    diagnosticLogf(
        "routing preset refresh succeeded; revision=%s presets=%d selected=%s changed=%t",
        sync.catalog.Revision, sync.catalog.Presets.size(),
        base::joinStrings(sync.settings.RoutingPresetIDs, ","), sync.changed);
  }
  // Set only on a change; without it finishAuthentication leaves ui.settings alone.
  if (sync.changed) out.settings = sync.settings;
  return {};
}

// Servers and labels are filled in step, so index i means the same server in both. One that did
// not answer is still listed and only left out of the count: three pinged servers with one not ok
// give three labels and reachable 2.
void probeServers(const authenticationUI& window, authenticationResult& out) {
  window.postStatus("Проверка серверов", "Измеряю доступность и задержку с этого компьютера…",
                    accentColor);
  std::vector<serverConfig> ordered =
      serversInAutomaticOrder(out.response.Servers, out.response.AutomaticServerOrder);
  for (const pingedServer& p : pingServers(ordered)) {
    out.servers.push_back(p.cfg);
    out.labels.push_back(pingedServerLabel(p));
    if (p.ok) out.reachable++;
  }
}

// With access, row 0 is the automatic choice and label i stands at row i + 1. Without access the
// single row is a notice, not a server.
void fillServerCombo(clientUI& ui, bool access) {
  if (!ui.serverCombo) return;
  // Refilling would otherwise signal index changes from a half-built list; finishAuthentication
  // calls onSelectionChanged itself once the rest is in place.
  const QSignalBlocker quiet(ui.serverCombo);
  ui.serverCombo->clear();
  if (access) {
    ui.serverCombo->addItem(qtText("Автоматически — лучший доступный"));
    for (const std::string& label : ui.serverLabels) ui.serverCombo->addItem(qtText(label));
  } else {
    ui.serverCombo->addItem(qtText("VPN недоступен — нужна подписка"));
  }
  ui.serverCombo->setCurrentIndex(0);
}

// Runs on the UI thread. The result is emptied into ui piece by piece, so what reads it, such as
// the log line, must come before the moves, and later steps read ui instead.
void finishAuthentication(clientUI& ui, authenticationResult result, loginCredentials credentials,
                          base::Error saveErr) {
  diagnosticLogf("authentication succeeded; servers=%d reachable=%d names=%s",
                 result.servers.size(), result.reachable, joinedNames(result.servers));
  ui.credentials = std::move(credentials);
  ui.credentialsFingerprint = result.fingerprint;
  ui.accountLogoutInProgress = false;
  // Merged, not assigned: the synced settings grew from a copy taken when the sign-in began, and
  // assigning them would undo a change made to ui.settings since.
  if (result.settings) ui.settings = mergeRoutingSettings(ui.settings, *result.settings);
  // Read now because the next line moves the response away.
  const bool access = result.response.hasVPNAccess();
  ui.accountResponse = std::move(result.response);
  ui.servers = std::move(result.servers);
  ui.serverLabels = std::move(result.labels);
  ui.reachable = result.reachable;
  fillServerCombo(ui, access);
  setAccountName(ui, ui.accountResponse.Name);
  checkSupportUpdatesAsync(ui);
  if (ui.subscriptionLabel) {
    ui.subscriptionLabel->setText(qtText(ui.accountResponse.subscriptionText(wallClock::now())));
  }
  if (ui.authCard) ui.authCard->hide();
  if (ui.connectionCard) ui.connectionCard->show();
  showVersionNotice(ui, ui.accountResponse);
  startAutoRefresh(ui);
  setBusy(ui, false);
  onSelectionChanged(ui);
  if (access) {
    setStatus(ui, "Готово к подключению",
              "Выберите сервер и протокол, затем нажмите «Подключиться».", accentColor);
  } else {
    const std::string message = accessMessage(ui.accountResponse);
    if (ui.serverHint) {
      paintText(ui.serverHint, warningColor);
      ui.serverHint->setText(qtText(message));
    }
    setStatus(ui, "Вход выполнен", message, warningColor);
  }
  // The sign-in stands even if the login could not be saved. The box comes last, when the window
  // already shows the signed-in state.
  if (saveErr) {
    showMessageBox(ui.mw, "Запомнить меня",
                   "Вход выполнен, но сохранить данные не удалось: " + saveErr.message(),
                   boxWarning);
  }
}

// Reactivation also empties the remembered login in memory, the check box and the password field,
// to match what finishAuthenticationError removed from storage. Other errors leave the form filled
// for another try.
void showAuthenticationFailure(clientUI& ui, const base::Error& err) {
  if (base::is(err, errDeviceReactivationRequired())) {
    ui.remembered = {};
    ui.hasRemembered = false;
    ui.credentials = {};
    if (ui.rememberCheck) ui.rememberCheck->setChecked(false);
    if (ui.passEdit) ui.passEdit->clear();
  }
  auto [title, text, color] = authenticationErrorPresentation(err);
  setBusy(ui, false);
  setStatus(ui, title, text, color);
}

// Clears what the error ends (on the calling, background thread), then
// shows it on the UI thread.
void finishAuthenticationError(clientUI& ui, const base::ContextPtr& loop, const base::Error& err) {
  if (base::is(err, errDeviceReactivationRequired())) {
    clearLastSession();
    clearRememberedLogin();
  } else if (base::is(err, errAccountSessionExpired())) {
    // The remembered login is kept here, as the text for an expired session in
    // authenticationErrorPresentation tells the user.
    clearLastSession();
  }
  uiSynchronizeWithin(loop, [&ui, err] { showAuthenticationFailure(ui, err); });
}

// The background body of a sign-in. authenticate gets no clientUI, only the two callbacks set
// here, and each of them hands its work over to the UI thread.
void runAuthentication(clientUI& ui, base::ContextPtr loop, loginCredentials login, bool remember,
                       clientSettings settings) {
  authenticationUI window;
  window.postStatus = [&ui, loop](const std::string& title, const std::string& detail,
                                  colorRef color) {
    uiSynchronizeWithin(loop, [&ui, title, detail, color] { setStatus(ui, title, detail, color); });
  };
  window.confirmFingerprint = [&ui, loop](const std::string& fingerprint) {
    return confirmFingerprint(ui, loop, fingerprint);
  };
  auto result = authenticate(window, login.gateway, login.name, login.password, settings);
  if (!result.ok()) {
    diagnosticLogf("authentication failed: %v", result.error());
    finishAuthenticationError(ui, loop, result.error());
    return;
  }
  base::Error saveErr;
  // Reached only after a successful login, so a mistyped password never replaces a remembered one.
  // An unchecked box removes what was remembered earlier.
  if (remember) {
    saveErr = saveRememberedLogin(login.gateway, login.name, login.password);
  } else {
    clearRememberedLogin();
  }
  uiSynchronizeWithin(loop, [&ui, r = std::move(*result), login, saveErr]() mutable {
    finishAuthentication(ui, std::move(r), std::move(login), saveErr);
  });
}

}  // namespace

// The text for an account without VPN access. The status is trimmed but otherwise matched exactly;
// an unknown or empty one gets the general request to subscribe.
std::string accessMessage(const loginResponse& answer) {
  const std::string_view status = base::trimSpace(answer.AccessStatus);
  if (status == "subscription_expired") {
    return "Подписка закончилась. Аккаунт и техническая поддержка доступны, но для подключения "
           "VPN продлите подписку.";
  }
  if (status == "traffic_limit_reached") {
    return "Лимит трафика по тарифу исчерпан. Аккаунт и техническая поддержка доступны; VPN "
           "возобновится с новым периодом подписки.";
  }
  return "Вход выполнен. Для подключения VPN оформите подписку.";
}

// Makes a server record usable on its own: the account details, the gateway with its fingerprint
// and both tokens go into each record, so its holder need not have the login response.
void rememberAccount(serverConfig& s, const loginResponse& a, const std::string& privateKey,
                     const std::string& gateway, const std::string& fingerprint) {
  s.WGPrivateKey = privateKey;
  s.AccountName = a.Name;
  s.AccountTariff = a.Tariff;
  s.AccountSubscriptionExpiresAt = a.SubscriptionExpiresAt;
  s.AccountSubscriptionDaysRemaining = a.SubscriptionDaysRemaining;
  s.AccountSubscriptionUnlimited = a.SubscriptionUnlimited;
  s.AccountResolverGateway = gateway;
  s.AccountResolverFingerprint = fingerprint;
  s.AccountResolverToken = a.ResolverToken;
  s.AccountManagementToken = a.AccountToken;
}

// Tries the cheapest proof first: a trusted certificate needs no pin and gives an empty string,
// then a stored pin is returned without a question, and only then is the fingerprint fetched and
// shown to the user.
base::Result<std::string> controlPlaneFingerprint(
    const std::string& gateway, const std::function<bool(const std::string&)>& confirm) {
  auto trusted = gatewayHasTrustedCertificate(gateway);
  if (!trusted.ok()) return trusted.error();
  // Opened before the trusted case returns, so a pin store that cannot be opened ends the sign-in
  // for a trusted gateway too.
  auto pins = openPinStore();
  if (!pins.ok()) return pins.error();
  if (*trusted) return std::string();
  if (auto stored = pins->get(gateway)) return *stored;
  auto fingerprint = fetchServerFingerprint(gateway);
  if (!fingerprint.ok()) return fingerprint.error();
  // A missing callback counts as a refusal, so nothing is pinned without a yes.
  if (!confirm || !confirm(*fingerprint)) {
    return base::newError("подтверждение сертификата отменено");
  }
  // A new fingerprint is returned only once it is stored; a failed write fails the call.
  if (base::Error err = pins->set(gateway, *fingerprint)) return err;
  return *fingerprint;
}

base::Result<std::string> controlPlaneFingerprint(clientUI& ui, const std::string& gateway) {
  base::ContextPtr loop = uiLoopContext();
  return controlPlaneFingerprint(
      gateway, [&ui, loop](const std::string& fp) { return confirmFingerprint(ui, loop, fp); });
}

// The caller waits on a channel while the box runs on the UI thread.
bool confirmFingerprint(clientUI& ui, const base::ContextPtr& loop,
                        const std::string& fingerprint) {
  // Shared because the queued question may outlive this call when the loop ends first. Room for
  // one value lets trySend succeed with no receiver waiting yet.
  auto answer = std::make_shared<base::Channel<bool>>(1);
  uiSynchronizeWithin(loop, [&ui, answer, fingerprint] {
    bool ok = showMessageBox(ui.mw, "Первое подключение к шлюзу",
                             base::sprintf(kFingerprintQuestion, fingerprint), boxWarningQuestion);
    answer->trySend(ok);
  });
  // A loop that ends with the question still queued answers no, so the
  // sign-in ends and nobody waits for it.
  std::optional<bool> got = answer->recv(loop);
  return got.value_or(false);
}

// Works without clientUI and returns everything in the result. The order matters: the login needs
// the fingerprint and the device identity, the preset sync needs the token from the login, and the
// servers are probed once their records are complete.
base::Result<authenticationResult> authenticate(const authenticationUI& window,
                                                const std::string& gateway, const std::string& name,
                                                const std::string& password,
                                                const clientSettings& settings) {
  auto fingerprint = controlPlaneFingerprint(gateway, window.confirmFingerprint);
  if (!fingerprint.ok()) return fingerprint.error();
  window.postStatus("Вход в аккаунт", "Проверяю учётные данные и это устройство…", accentColor);
  auto identity = loadOrCreateDeviceIdentity(gateway, name);
  if (!identity.ok()) return base::errorf("идентификатор устройства: %w", identity.error());
  std::string privateKey = identity->privateKey;
  auto answer = loginWithInstallationID(gateway, name, password, *fingerprint,
                                        deviceInfo(identity->publicKey, identity->installationID));
  // A key conflict gets one retry, with a rotated key and the same installation ID. A second
  // conflict falls through to the check below and is returned like any other error.
  if (!answer.ok() && base::is(answer.error(), errDeviceKeyConflict())) {
    auto rotated = rotateDeviceKeyIfCurrent(gateway, name, privateKey);
    if (!rotated.ok()) return base::errorf("ротация ключа устройства: %w", rotated.error());
    // Must follow the rotation: this key goes into the server records and has to match the public
    // key the successful login sent.
    privateKey = rotated->privateKey;
    answer = loginWithInstallationID(gateway, name, password, *fingerprint,
                                     deviceInfo(rotated->publicKey, identity->installationID));
  }
  if (!answer.ok()) return answer.error();
  authenticationResult out;
  out.fingerprint = *fingerprint;
  out.response = std::move(*answer);
  const bool access = out.response.hasVPNAccess();
  // An empty list is an error only with access. Without access the sign-in goes on and ends with
  // the text of accessMessage.
  if (access && out.response.Servers.empty()) {
    return base::newError("у аккаунта нет доступных серверов");
  }
  if (base::Error err =
          syncPresets(gateway, *fingerprint, out.response.AccountToken, settings, out)) {
    return err;
  }
  // Has to run before the loop below, which puts the device key into each record; counted
  // afterwards, the service's keys could not be told apart.
  logServiceSentKeys(out.response.Servers);
  for (serverConfig& s : out.response.Servers) {
    rememberAccount(s, out.response, privateKey, gateway, *fingerprint);
  }
  // probeServers copies the records into out.servers, so they must be filled in by now. Without
  // access out.servers and out.labels stay empty.
  if (access) probeServers(window, out);
  return out;
}

// Gives title, text and colour for the status. Reactivation and an expired session are warnings
// the user can act on; other errors are shown in the error colour with their own message.
std::tuple<std::string, std::string, colorRef> authenticationErrorPresentation(
    const base::Error& err) {
  if (base::is(err, errDeviceReactivationRequired())) {
    return {"Подтвердите устройство", err.message(), warningColor};
  }
  if (base::is(err, errAccountSessionExpired())) {
    return {"Сессия аккаунта завершена",
            "Срок сессии истёк. Войдите в аккаунт снова. Сохранённые данные входа оставлены на "
            "этом компьютере.",
            warningColor};
  }
  return {"Не удалось войти", err.message(), errorColor};
}

// Reads widgets, so it belongs on the UI thread. The refresh flag only goes into the log.
void beginAuthentication(clientUI& ui, bool refresh) {
  loginCredentials login;
  login.gateway = accountServiceEndpoint();
  // The name is trimmed, the password is taken exactly as typed, since spaces may belong to it.
  if (ui.nameEdit) login.name = std::string(base::trimSpace(fromQtText(ui.nameEdit->text())));
  if (ui.passEdit) login.password = fromQtText(ui.passEdit->text());
  if (login.name.empty() || login.password.empty()) {
    setStatus(ui, "Нужны данные для входа", "Заполните логин и пароль.", warningColor);
    return;
  }
  const bool remember = ui.rememberCheck && ui.rememberCheck->isChecked();
  diagnosticLogf("authentication started; gateway=%s refresh=%t", login.gateway, refresh);
  // Stays busy until finishAuthentication or showAuthenticationFailure resets it; the return above
  // comes before this, so an incomplete form never leaves the window busy.
  setBusy(ui, true);
  setStatus(ui, "Проверка сервера", "Проверяю защищённое соединение и сертификат…", accentColor);
  // The login, the check box state and the settings are copied here so that the background thread
  // does not read them from the window. ui itself is held by reference and must outlive the work.
  ui.work.start([&ui, loop = uiLoopContext(), login = std::move(login), remember,
                 settings = ui.settings]() mutable {
    runAuthentication(ui, loop, std::move(login), remember, std::move(settings));
  });
}

// Uses the fingerprint finishAuthentication stored at the last successful sign-in, so it asks the
// user nothing.
base::Result<accountConnection> clientAccountConnection(const clientUI& ui) {
  return accountConnectionOf(ui.servers, ui.accountResponse, accountServiceEndpoint(),
                             ui.credentialsFingerprint);
}

}  // namespace tessaline
