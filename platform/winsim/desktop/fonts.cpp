// The host's font configuration. The program asks for "Segoe UI", which
// these machines lack: it is answered by the installed font with Cyrillic
// whose widths come closest (a 9 pt line of the main window measures 379 px
// in Open Sans, 383 in Noto Sans and 416 in DejaVu Sans), and glyphs that
// font lacks (arrows, the status dot, the warning sign, the gear) come from
// DejaVu Sans. As on Windows, the system's font for windows is Segoe UI 9 pt.
#include <QCoreApplication>
#include <QFont>
#include <QGuiApplication>

namespace {

void configureHostFonts() {
  QFont::insertSubstitutions("Segoe UI", {"Open Sans", "DejaVu Sans"});
  if (qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    QGuiApplication::setFont(QFont("Segoe UI", 9));
  }
}

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(configureHostFonts)
