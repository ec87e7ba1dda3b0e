/*
 * Shows a modal window that measures the current tunnel once and presents the result. Opening
 * copies the account, tunnel and running flag into a state on the UI thread, builds the window
 * from that copy, and lets the first bounds change start a detached worker. The worker asks the
 * service for a test, measures through the tunnel, reports back and posts one outcome, which the
 * UI thread turns into cards and texts. The widgets are shared through guarded pointers, because
 * the outcome may arrive after the window has closed. Both exits of the worker must post: the
 * finish on the UI thread is what clears ui.speedTestRunning and enables the close button.
 */
#include "vpn/client/cmd/tessaline/dialogs/speedtest_ui_windows.h"

#include <thread>
#include <utility>

#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "base/strings.h"
#include "vpn/client/cmd/tessaline/diag/diagnostic_windows.h"
#include "vpn/client/cmd/tessaline/dialogs/dialog_entries_windows.h"
#include "vpn/client/cmd/tessaline/routing/traffic_policy.h"
#include "vpn/client/cmd/tessaline/speedtest/speed_test_report.h"
#include "vpn/client/cmd/tessaline/speedtest/speed_test_service.h"
#include "vpn/client/cmd/tessaline/ui/signin_windows.h"
#include "vpn/client/cmd/tessaline/ui/smoothimage_windows.h"
#include "vpn/client/cmd/tessaline/ui/status_windows.h"
#include "vpn/client/cmd/tessaline/ui/ui_sync_windows.h"
#include "vpn/client/cmd/tessaline/ui/widget_style_windows.h"
#include "vpn/client/cmd/tessaline/ui/window_handle_windows.h"

namespace tessaline {
namespace {

using namespace std::chrono_literals;

constexpr double kTextPoints = 9;
// Goes to RunSpeedTest alone; the start and finish requests are not given it.
constexpr auto kWorkerWait = 90s;

// A dialog that reports every change of its bounds.
class boundsDialog final : public QDialog {
 public:
  using QDialog::QDialog;
  // May be empty. It runs for moves as well as resizes, so a callback has to bear being called
  // many times.
  std::function<void()> boundsChanged;

 protected:
  // The base class handles the event first, so the callback sees a dialog that has already taken
  // its new bounds.
  void resizeEvent(QResizeEvent* e) override {
    QDialog::resizeEvent(e);
    if (boundsChanged) boundsChanged();
  }
  void moveEvent(QMoveEvent* e) override {
    QDialog::moveEvent(e);
    if (boundsChanged) boundsChanged();
  }
};

// The custom-painted icon of the header.
class iconWidget final : public QWidget {
 public:
  explicit iconWidget(clientUI& ui) : ui_(ui) {}

 protected:
  // The result is dropped because a paint event has nobody to report to; without an icon the
  // filled background remains.
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    (void)paintSpeedTestDialogIcon(ui_, p, rect());
  }

 private:
  // Read at each paint, so a repaint after a theme change picks the other icon. The client must
  // outlive the widget.
  clientUI& ui_;
};

// Returns a widget without a parent, which the caller must add to a layout to give it an owner.
// box is an output: it belongs to the returned widget, and the caller fills it.
QWidget* surfaceBox(QVBoxLayout*& box, int left, int top, int right, int bottom, int spacing) {
  auto* w = new QWidget();
  paintBackground(w, surfaceColor);
  box = new QVBoxLayout(w);
  box->setContentsMargins(left, top, right, bottom);
  box->setSpacing(spacing);
  return w;
}

QLabel* caption(const std::string& text) {
  return plainLabel(text, mutedTextColor, 8, true);
}

// Returns just the value label, the one part that changes later; the name and the unit stay as
// built.
QLabel* metricCard(QHBoxLayout* row, const std::string& name, const std::string& unit) {
  QVBoxLayout* box = nullptr;
  QWidget* card = surfaceBox(box, 10, 10, 10, 9, 2);
  // Five such cards and the four gaps of 8 between them need 5 * 126 + 4 * 8 = 662, which fits the
  // 668 that the dialog's minimum width of 720 leaves inside its side margins of 26.
  card->setMinimumSize(126, 94);
  QLabel* head = caption(name);
  QLabel* value = plainLabel("—", textColor, 18, true);
  QLabel* tail = plainLabel(unit, mutedTextColor, kTextPoints);
  for (QLabel* l : {head, value, tail}) {
    l->setAlignment(Qt::AlignCenter);
    box->addWidget(l);
  }
  row->addWidget(card, 1);
  return value;
}

// A card of the details or the analysis: its caption and its text.
QLabel* textCard(QVBoxLayout* column, const std::string& name, const std::string& initial) {
  QVBoxLayout* box = nullptr;
  QWidget* card = surfaceBox(box, 16, 13, 16, 13, 6);
  box->addWidget(caption(name));
  QLabel* text = wrappingLabel(initial, textColor, kTextPoints);
  // With 16 at each side the card asks for 702, within the 728 that the opening width of 780
  // leaves between the dialog's margins.
  text->setMinimumWidth(670);
  box->addWidget(text);
  column->addWidget(card);
  return text;
}

// The row has no owner until the dialog's column takes it. The subtitle is written once from the
// opening state and is not updated if the connection changes later.
QHBoxLayout* header(clientUI& ui, const speedTestDialogState& s) {
  auto* row = new QHBoxLayout();
  row->setSpacing(12);
  auto* icon = new iconWidget(ui);
  icon->setFixedSize(48, 48);
  icon->setAccessibleName(QStringLiteral("Диагностика связи"));
  row->addWidget(icon, 0, Qt::AlignTop);
  auto* titles = new QVBoxLayout();
  titles->setSpacing(2);
  titles->addWidget(plainLabel("Диагностика качества связи", textColor, 17, true));
  QLabel* subtitle = plainLabel(speedTestDialogSubtitle(s), mutedTextColor, kTextPoints);
  subtitle->setMinimumWidth(610);
  titles->addWidget(subtitle);
  row->addLayout(titles, 1);
  return row;
}

QProgressBar* progressBar(bool marquee) {
  auto* bar = new QProgressBar();
  bar->setFixedHeight(7);
  bar->setTextVisible(false);
  // A range of 0 to 0 is Qt's sign for a busy bar without a known end; 0 to 100 at value 0 gives a
  // still, empty bar for a dialog that cannot start a test.
  bar->setRange(0, marquee ? 0 : 100);
  bar->setValue(0);
  QPalette p = bar->palette();
  p.setColor(QPalette::Highlight, toQColor(accentColor));
  p.setColor(QPalette::Base, toQColor(surfaceColor));
  bar->setPalette(p);
  // An empty bar on the dark window is its frame alone.
  paintControlFrame(bar);
  return bar;
}

QPushButton* closeButton(QDialog* dialog, bool enabled) {
  auto* b = new QPushButton(QStringLiteral("Закрыть"));
  b->setMinimumWidth(96);
  // Keeps Enter from pressing the button by way of the dialog's default button.
  b->setAutoDefault(false);
  b->setDefault(false);
  // Disabling holds back the button alone: Escape still rejects a QDialog, so the finish has to
  // expect a dialog that is gone.
  b->setEnabled(enabled);
  QObject::connect(b, &QPushButton::clicked, dialog, &QDialog::reject);
  return b;
}

// A label shows a line feed, not the carriage return of the texts' CRLF.
QString displayText(const std::string& text) {
  std::string shown;
  shown.reserve(text.size());
  for (char c : text)
    if (c != '\r') shown += c;
  return qtText(shown);
}

// The flag travels with the value so that a measured zero can be told from no measurement. card is
// null when its dialog no longer exists.
void setCard(QLabel* card, bool available, double value) {
  if (card) card->setText(qtText(formatSpeedMetricAvailable(available, value)));
}

// Decides for each card whether its figure was measured, from sample counts, durations and bytes
// rather than from the figure itself.
void fillCards(const speedTestDialogValues& v, const clientSpeedTestMeasurement& m) {
  const bool latency = m.LatencySamples > 0;
  setCard(v.ping, latency, m.LatencyAverageMS);
  setCard(v.jitter, latency, m.JitterMS);
  // When no probe came back there are no samples, yet the loss is then the finding. With 0 samples
  // and an error starting with "latency:", ping and jitter count as missing while the loss is
  // still shown.
  setCard(v.loss, latency || m.Error.starts_with("latency:"), m.PacketLossPercent);
  setCard(v.download, m.DownloadDurationMS > 0 && m.DownloadBytes > 0, m.DownloadMbps);
  setCard(v.upload, m.UploadDurationMS > 0 && m.UploadBytes > 0, m.UploadMbps);
}

// The closure owns the values and the outcome, because the worker's own variables end soon after
// this call; ui stays a reference and must outlive it.
void post(clientUI& ui, const base::ContextPtr& loop, speedTestDialogValuesPtr values,
          speedTestDialogOutcome outcome) {
  uiSynchronizeWithin(loop, [&ui, values = std::move(values), outcome = std::move(outcome)] {
    finishSpeedTestDialog(ui, values, outcome);
  });
}

// A failed finish keeps the local measurement; the node's part is missing.
clientSpeedTestFinishResponse withoutNode(const std::string& testID,
                                          const clientSpeedTestMeasurement& local,
                                          const base::Error& finishErr) {
  clientSpeedTestFinishResponse r;
  r.TestID = testID;
  r.Client = local;
  r.NodeError = "данные ноды недоступны: " + finishErr.message();
  return r;
}

}  // namespace

// Reads fields of ui, so it belongs on the UI thread. The copied shared pointer keeps the tunnel
// object alive for the whole test, even if the client drops it meanwhile.
speedTestDialogState speedTestDialogStateOf(const clientUI& ui) {
  speedTestDialogState s;
  s.connection = clientAccountConnection(ui);
  s.active = ui.active;
  // Both words come from one call, so they describe the same connection; without a tunnel they
  // keep their defaults.
  if (s.active) std::tie(s.server, s.transport) = s.active->ActiveConnection();
  s.running = ui.speedTestRunning;
  return s;
}

colorRef chooseSpeedTestStatusColor(bool mayStart) {
  return mayStart ? accentColor : warningColor;
}

// Tests the conditions of mayStart() one by one, so the last text is reached just when a test may
// start. The order sets which reason wins: with neither account nor tunnel, the account's error is
// shown.
std::string speedTestDialogStatusText(const speedTestDialogState& s) {
  if (!s.connection.ok()) return "Данные аккаунта недоступны: " + s.connection.error().message();
  if (!s.active) {
    return "Сначала подключите VPN. Диагностика выполняется только через активный туннель.";
  }
  if (s.running) return "Диагностика связи уже выполняется.";
  return "Проверка задержки, потерь, целостности канала и скорости…";
}

std::string speedTestDialogSubtitle(const speedTestDialogState& s) {
  if (!s.active) return "Нет активного подключения";
  return std::string(base::trimSpace(s.server.ServerName)) + "  ·  " +
         protocolDisplayName(normalizeProtocolMode(s.transport));
}

base::Error paintSpeedTestDialogIcon(clientUI& ui, QPainter& canvas, const QRect& rect) {
  // Filled before the icon check, so the area has the window's colour even when no icon is drawn.
  canvas.fillRect(rect, toQColor(windowColor));
  const std::shared_ptr<smoothImage>& icon =
      darkThemeActive ? ui.speedTestIconLight : ui.speedTestIconDark;
  // A missing icon counts as success.
  if (!icon) return base::Error();
  // The header's 48 by 48 widget leaves the icon 38 by 38 after 5 is taken from each side.
  return icon->drawFit(canvas, rect.adjusted(5, 5, -5, -5));
}

// Builds everything but shows nothing; begin is kept in the dialog until its bounds change. The
// returned unique pointer owns the window even though the main window is its parent: deleting a Qt
// child takes it off its parent's list.
speedTestDialog buildSpeedTestDialog(clientUI& ui, const speedTestDialogState& s,
                                     std::function<void(const speedTestDialogValuesPtr&)> begin) {
  const bool mayStart = s.mayStart();
  auto window = std::make_unique<boundsDialog>(ui.mw.data());
  auto values = std::make_shared<speedTestDialogValues>();
  values->dialog = window.get();
  window->setWindowTitle(QStringLiteral("Диагностика связи Korvestane"));
  window->setMinimumSize(720, 640);
  window->resize(780, 690);
  paintBackground(window.get(), windowColor);

  auto* column = new QVBoxLayout(window.get());
  column->setContentsMargins(26, 22, 26, 20);
  column->setSpacing(12);
  column->addLayout(header(ui, s));
  values->progress = progressBar(mayStart);
  column->addWidget(values->progress);
  QLabel* status = wrappingLabel(speedTestDialogStatusText(s), chooseSpeedTestStatusColor(mayStart),
                                 kTextPoints);
  status->setMinimumWidth(700);
  values->status = status;
  column->addWidget(status);

  auto* metrics = new QHBoxLayout();
  metrics->setSpacing(8);
  values->ping = metricCard(metrics, "PING", "мс");
  values->jitter = metricCard(metrics, "JITTER", "мс");
  values->loss = metricCard(metrics, "ПОТЕРИ", "%");
  values->download = metricCard(metrics, "DOWNLOAD", "Мбит/с");
  values->upload = metricCard(metrics, "UPLOAD", "Мбит/с");
  column->addLayout(metrics);
  values->details = textCard(column, "КАНАЛ И НОДА", "Данные появятся после завершения замера.");
  values->analysis = textCard(
      column, "ПРЕДВАРИТЕЛЬНЫЙ ВЫВОД",
      "Диагноз формируется только по совокупности измерений и не меняет настройки подключения.");
  column->addStretch(1);

  auto* bottom = new QHBoxLayout();
  bottom->setSpacing(8);
  QLabel* testID = plainLabel("", mutedTextColor, kTextPoints);
  // Stays empty until the finish; its stretch keeps the close button at the right edge.
  testID->setMinimumWidth(560);
  values->testID = testID;
  bottom->addWidget(testID, 1);
  // A dialog that cannot start a test may be closed at once; otherwise the finish enables the
  // button.
  values->close = closeButton(window.get(), !mayStart);
  bottom->addWidget(values->close);
  column->addLayout(bottom);

  // The theme follows the window wherever it goes; the test starts once,
  // when the window first has its bounds.
  auto started = std::make_shared<bool>(false);
  boundsDialog* w = window.get();
  // The raw pointer is fine here because the callback is a member of the dialog it points to.
  // Holding values makes no ownership cycle, as its pointers to the widgets do not own them. Qt
  // holds back the resize event of a hidden window, so the test starts once exec shows it, not
  // during building.
  w->boundsChanged = [w, values, started, mayStart, begin = std::move(begin)] {
    applyWindowTheme(hwndOf(w), darkThemeActive);
    // The flag is raised before begin runs, so a bounds change arriving during begin cannot start
    // a second test. It sits behind a shared pointer because the closure's own copies are
    // constant.
    if (*started || !mayStart || !begin) return;
    *started = true;
    begin(values);
  };
  return {std::move(window), std::move(values)};
}

// Takes all but ui by value, because the opener may return, and its dialog be destroyed, while
// this thread still works.
void runSpeedTestDialog(clientUI& ui, base::ContextPtr loop, speedTestDialogValuesPtr values,
                        accountConnection c, std::shared_ptr<tunnel> active, serverConfig server,
                        std::string transport, std::string trafficMode) {
  const int64_t mtu = speedTestConfiguredMTU(transport, server);
  diagnosticLogf(
      "speed diagnostics requested; server=%s server_id=%s protocol=%s traffic_mode=%s "
      "configured_mtu=%d path=current_tunnel",
      server.ServerName, server.stableID(), protocolDisplayName(normalizeProtocolMode(transport)),
      trafficMode, mtu);
  auto start =
      startClientSpeedTest(c.gateway, c.fingerprint, c.token, server.stableID(), transport);
  if (!start.ok()) {
    diagnosticLogf("speed diagnostics coordination failed; phase=start error=%v", start.error());
    speedTestDialogOutcome o;
    o.err = start.error();
    // o.local stays empty, so every card shows as unavailable and finishSpeedTestDialog keeps this
    // text instead of composing one from the local error.
    o.status = "Не удалось запустить проверку на выбранной ноде: " + start.error().message();
    // Nothing was measured: the diagnosis names the failure rather than
    // finding nothing wrong in an empty record.
    o.record.Client.Error = start.error().message();
    post(ui, loop, std::move(values), std::move(o));
    return;
  }
  auto run = active->RunSpeedTest(start->TestID, start->NodeDataURL, start->NodeCertificateSHA256,
                                  start->NodeAccessToken, mtu, kWorkerWait);
  // hasValue and ok are asked separately, so a run that failed but still carries a value keeps the
  // figures it got.
  clientSpeedTestMeasurement local = run.hasValue() ? run.value() : clientSpeedTestMeasurement{};
  // An error already in the measurement wins over the general one; fillCards depends on its
  // "latency:" prefix.
  if (!run.ok() && local.Error.empty()) local.Error = run.error().message();
  // Sent after a failed run too, with the error inside the measurement, so the service's test is
  // finished either way.
  auto finish = finishClientSpeedTest(c.gateway, c.fingerprint, c.token, start->TestID, local);
  clientSpeedTestFinishResponse record;
  if (finish.ok()) {
    record = finish.value();
  } else {
    diagnosticLogf(
        "speed diagnostics coordination failed; test_id=%s phase=finish client_error=%v "
        "finish_error=%v",
        start->TestID, run.error(), finish.error());
    record = withoutNode(start->TestID, local, finish.error());
  }
  logCoordinatedSpeedTestResult(transport, server, record);
  speedTestDialogOutcome o;
  // Must come before local is moved away below. The measurement's error outranks the finish error:
  // if the run succeeds and just the finish fails, err is set while o.local.Error is empty, so the
  // dialog shows the plain completion text in the error colour.
  o.err = !local.Error.empty() ? base::newError(local.Error) : finish.error();
  o.local = std::move(local);
  o.status = "Проверка завершена.";
  o.record = std::move(record);
  post(ui, loop, std::move(values), std::move(o));
}

void finishSpeedTestDialog(clientUI& ui, const speedTestDialogValuesPtr& v,
                           const speedTestDialogOutcome& o) {
  // Done before the dialog is looked at, so the main window's controls recover even when the user
  // has closed the dialog.
  ui.speedTestRunning = false;
  updateControls(ui);
  if (!v || !v->dialog) return;
  if (v->progress) {
    // Leaving the 0 to 0 range stops the busy animation; the bar ends full after a failure as
    // well.
    v->progress->setRange(0, 100);
    v->progress->setValue(100);
  }
  std::string status = o.status;
  colorRef color = successColor;
  if (o.err) {
    color = errorColor;
    // Trimmed just to find out whether there is text; the status shows the error as it was
    // received.
    const std::string_view error = base::trimSpace(o.local.Error);
    if (!error.empty()) status = "Проверка завершилась с ошибкой: " + o.local.Error;
  }
  if (v->status) {
    paintText(v->status, color);
    v->status->setText(qtText(status));
  }
  // The cards use the local measurement, while the details and the analysis below use the record,
  // which also carries the node's part.
  fillCards(*v, o.local);
  if (v->details) v->details->setText(displayText(formatSpeedTestDetails(o.record)));
  if (v->analysis) v->analysis->setText(displayText(formatSpeedTestAnalysis(o.record)));
  // The ID is empty when the start failed, and the label then stays blank; withoutNode fills it in
  // for a failed finish.
  if (v->testID && !o.record.TestID.empty()) {
    v->testID->setText(
        qtText("ID замера: " + o.record.TestID + " · сохранён в журнале диагностики"));
  }
  if (v->close) v->close->setEnabled(true);
}

void openSpeedTestDialog(clientUI& ui) {
  const speedTestDialogState s = speedTestDialogStateOf(ui);
  // Read here on the UI thread, since the worker must not touch the settings.
  const std::string trafficMode = effectiveTrafficMode(ui.settings);
  speedTestDialog d =
      buildSpeedTestDialog(ui, s, [&ui, s, trafficMode](const speedTestDialogValuesPtr& values) {
        // Raised before the thread exists, so the flag is already set when the finish comes to
        // clear it.
        ui.speedTestRunning = true;
        updateControls(ui);
        // std::thread copies its arguments, hence std::ref for ui. connection.value() holds here
        // because begin runs just when mayStart() found the connection good.
        std::thread(runSpeedTestDialog, std::ref(ui), uiLoopContext(), values, s.connection.value(),
                    s.active, s.server, s.transport, trafficMode)
            .detach();
      });
  // Blocks in a nested event loop, where the outcome is normally delivered. The window is
  // destroyed on return, and a later outcome then finds null pointers.
  d.window->exec();
}

}  // namespace tessaline
