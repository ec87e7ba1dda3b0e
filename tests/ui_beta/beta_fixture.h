// The beta suites' world: the settings suites' fresh host and profile, the
// beta main window built from the stored settings the way a start builds it,
// and readers of what a navigation item paints.
#pragma once

#include <string>
#include <vector>

#include <QComboBox>
#include <QPaintDevice>
#include <QPaintEngine>
#include <QRectF>

#include "tests/ui_settings/settings_fixture.h"
#include "vpn/client/cmd/tessaline/support/support_tickets.h"
#include "vpn/client/cmd/tessaline/ui/beta_nav_windows.h"

namespace tessaline::testing {

class BetaWorldTest : public SettingsWorldTest {
 protected:
  void TearDown() override;

  // Builds and shows the main window of the update platform from the
  // stored settings.
  void openWindow(const std::string& platform = "windows-beta");
  void closeWindow();
  // What a sign-in leaves behind: the account, its servers, the connection
  // card; no account token, so nothing asks the service.
  void signedInWithServers();
  std::vector<betaNavItem*> navItems() const;
  betaNavItem* navItem(const std::string& text) const;
  // The sidebar's theme chooser: the one selector that is neither the
  // server's nor the protocol's.
  QComboBox* themeChooser() const;
  std::string settingsBytes() const;
  static void windowsAppsDark(bool dark);
};

supportTicketSummary ticket(const std::string& number, const std::string& status, int64_t unread);

// What a painter drew: its texts and its ellipses, nothing rasterised.
class paintRecorder : public QPaintDevice {
 public:
  explicit paintRecorder(QSize size) : size_(size) {}
  QPaintEngine* paintEngine() const override { return &engine_; }
  const std::vector<std::string>& texts() const { return engine_.texts; }
  const std::vector<QRectF>& ellipses() const { return engine_.ellipses; }

 protected:
  int metric(PaintDeviceMetric m) const override;

 private:
  class engine : public QPaintEngine {
   public:
    engine() : QPaintEngine(QPaintEngine::AllFeatures) {}
    bool begin(QPaintDevice*) override { return true; }
    bool end() override { return true; }
    void updateState(const QPaintEngineState&) override {}
    void drawPixmap(const QRectF&, const QPixmap&, const QRectF&) override {}
    void drawRects(const QRectF*, int) override {}
    void drawRects(const QRect*, int) override {}
    void drawPath(const QPainterPath&) override {}
    void drawPolygon(const QPointF*, int, PolygonDrawMode) override {}
    void drawEllipse(const QRectF& r) override { ellipses.push_back(r); }
    void drawTextItem(const QPointF&, const QTextItem& item) override {
      texts.push_back(item.text().toStdString());
    }
    Type type() const override { return QPaintEngine::User; }
    std::vector<std::string> texts;
    std::vector<QRectF> ellipses;
  };
  QSize size_;
  mutable engine engine_;
};

}  // namespace tessaline::testing
