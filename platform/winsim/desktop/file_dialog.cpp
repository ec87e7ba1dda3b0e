// The file-open dialog: a preset answer per title for tests, the host's own
// file dialog where a person or a test driver answers it. Paths go through
// the drive map both ways, so the program sees Windows paths only.
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QSettings>
#include <QTimer>

#include "base/format.h"
#include "base/utf16.h"
#include "base/winpath.h"
#include "platform/win/commdlg.h"
#include "platform/winsim/desktop/desktop_control.h"
#include "platform/winsim/desktop/desktop_host.h"
#include "platform/winsim/desktop/drivers.h"
#include "platform/winsim/drive_map.h"
#include "platform/winsim/posix_errors.h"
#include "platform/winsim/sim_user.h"
#include "platform/winsim/state_store.h"

namespace winsim::desktop {
namespace {

constexpr const char* kDocument = "file-dialogs";

thread_local win::DWORD lastDialogError = 0;

std::string utf8(const win::WCHAR* s) {
  return s ? base::fromUtf16(s) : "";
}

// "desc\0pattern\0desc\0pattern\0\0".
std::vector<std::pair<std::string, std::string>> filtersOf(const win::WCHAR* list) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!list) return out;
  while (*list) {
    std::u16string desc(list);
    list += desc.size() + 1;
    if (!*list) break;
    std::u16string pattern(list);
    list += pattern.size() + 1;
    out.emplace_back(base::fromUtf16(desc), base::fromUtf16(pattern));
  }
  return out;
}

std::optional<openFileAnswer> presetFor(const std::string& title) {
  auto doc = readState(kDocument);
  if (!doc) return std::nullopt;
  auto presets = doc->find("presets");
  if (presets == doc->end() || !presets->is_object()) return std::nullopt;
  auto it = presets->find(title);
  if (it == presets->end() || !it->is_object()) return std::nullopt;
  openFileAnswer a;
  a.paths = it->value("paths", std::vector<std::string>{});
  a.filterIndex = it->value("filter_index", win::DWORD{0});
  a.error = it->value("error", win::DWORD{0});
  return a;
}

void record(const openFileRecord& r) {
  (void)updateState(kDocument, [&](nlohmann::json& doc) -> base::Error {
    if (!doc.contains("dialogs") || !doc["dialogs"].is_array()) {
      doc["dialogs"] = nlohmann::json::array();
    }
    nlohmann::json filters = nlohmann::json::array();
    for (const auto& [d, p] : r.filters) filters.push_back({d, p});
    doc["dialogs"].push_back({{"owner", r.owner},
                              {"title", r.title},
                              {"filters", filters},
                              {"filter_index", r.filterIndex},
                              {"flags", r.flags},
                              {"initial_dir", r.initialDir},
                              {"answer", r.answer},
                              {"error", r.error},
                              {"pid", static_cast<int>(::getpid())}});
    return base::Error();
  });
}

std::optional<std::string> hostPathOf(const std::string& windowsPath) {
  auto wide = base::toUtf16(windowsPath);
  if (!wide) return std::nullopt;
  std::string host;
  win::DWORD err = 0;
  if (!hostPathFromWide(wide->c_str(), host, err)) return std::nullopt;
  return host;
}

std::string windowsPathOf(const std::string& hostPath) {
  if (auto drive = drivePathOfHost(hostPath)) return *drive;
  std::string out = hostPath;
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  return out;
}

// The dialog's history and state stay in the simulated user's profile.
void keepDialogStateInProfile() {
  static bool done = false;
  if (done) return;
  done = true;
  std::string dir;
  if (const char* local = std::getenv("LOCALAPPDATA"); local && *local) {
    dir = local;
  } else if (auto user = simUserDir()) {
    dir = user->string();
  } else {
    return;
  }
  QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, QString::fromStdString(dir));
  QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, QString::fromStdString(dir));
}

struct dialogResult {
  std::vector<std::string> paths;  // Windows paths
  win::DWORD filterIndex = 0;
};

dialogResult showDialog(const win::OPENFILENAMEW& ofn, const openFileRecord& r,
                        const std::function<void(QFileDialog&)>& driver) {
  keepDialogStateInProfile();
  QWidget* parent = ofn.hwndOwner ? widgetOf(ofn.hwndOwner) : nullptr;
  if (parent) parent = parent->window();
  QFileDialog dialog(parent, QString::fromStdString(r.title));
  dialog.setOptions(QFileDialog::DontUseNativeDialog | QFileDialog::HideNameFilterDetails);
  dialog.setFont(QFont("Segoe UI", 9));
  dialog.setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
  bool multi = ofn.Flags & win::OFN_ALLOWMULTISELECT;
  bool mustExist = ofn.Flags & win::OFN_FILEMUSTEXIST;
  dialog.setFileMode(multi       ? QFileDialog::ExistingFiles
                     : mustExist ? QFileDialog::ExistingFile
                                 : QFileDialog::AnyFile);
  dialog.setLabelText(QFileDialog::LookIn, "Папка:");
  dialog.setLabelText(QFileDialog::FileName, "Имя файла:");
  dialog.setLabelText(QFileDialog::FileType, "Тип файлов:");
  dialog.setLabelText(QFileDialog::Accept, "Открыть");
  dialog.setLabelText(QFileDialog::Reject, "Отмена");
  QStringList filters;
  for (const auto& [desc, patterns] : r.filters) {
    QString p = QString::fromStdString(patterns);
    p.replace(';', ' ');
    filters << QString::fromStdString(desc) + " (" + p + ")";
  }
  if (!filters.isEmpty()) {
    dialog.setNameFilters(filters);
    int index = ofn.nFilterIndex >= 1 ? static_cast<int>(ofn.nFilterIndex) - 1 : 0;
    if (index < filters.size()) dialog.selectNameFilter(filters[index]);
  }
  if (auto dir = r.initialDir.empty() ? std::nullopt : hostPathOf(r.initialDir)) {
    dialog.setDirectory(QString::fromStdString(*dir));
  }
  if (driver) QTimer::singleShot(0, &dialog, [&dialog, &driver] { driver(dialog); });
  dialogResult out;
  if (dialog.exec() != QDialog::Accepted) return out;
  for (const QString& f : dialog.selectedFiles()) {
    out.paths.push_back(windowsPathOf(QFileInfo(f).absoluteFilePath().toStdString()));
  }
  out.filterIndex = static_cast<win::DWORD>(filters.indexOf(dialog.selectedNameFilter()) + 1);
  return out;
}

bool fileExists(const std::string& windowsPath) {
  auto host = hostPathOf(windowsPath);
  return host && QFileInfo(QString::fromStdString(*host)).isFile();
}

// Writes the answer the way the common dialog does; false with the error.
bool writeAnswer(win::OPENFILENAMEW& ofn, const std::vector<std::string>& paths,
                 win::DWORD& error) {
  std::vector<std::u16string> wide;
  for (const auto& p : paths) {
    auto w = base::toUtf16(p);
    if (!w) {
      error = win::FNERR_INVALIDFILENAME;
      return false;
    }
    wide.push_back(std::move(*w));
  }
  std::u16string out;
  size_t offset = 0;
  size_t extension = 0;
  if (wide.size() == 1) {
    out = wide[0];
    size_t slash = out.find_last_of(u'\\');
    offset = slash == std::u16string::npos ? 0 : slash + 1;
    size_t dot = out.find_last_of(u'.');
    extension = dot != std::u16string::npos && dot > offset ? dot + 1 : 0;
    out.push_back(u'\0');
  } else {
    std::string folder = base::winpath::dir(paths[0]);
    for (const auto& p : paths) {
      if (!base::winpath::equalFold(base::winpath::dir(p), folder)) {
        error = win::FNERR_INVALIDFILENAME;
        return false;
      }
    }
    out = *base::toUtf16(folder);
    out.push_back(u'\0');
    offset = out.size();
    for (const auto& p : paths) {
      out += *base::toUtf16(base::winpath::base(p));
      out.push_back(u'\0');
    }
  }
  out.push_back(u'\0');
  if (out.size() > ofn.nMaxFile) {
    // The size needed, in characters, in the buffer's first WORD.
    if (ofn.nMaxFile >= 1)
      ofn.lpstrFile[0] = static_cast<win::WCHAR>(std::min<size_t>(out.size(), 0xFFFF));
    error = win::FNERR_BUFFERTOOSMALL;
    return false;
  }
  std::copy(out.begin(), out.end(), ofn.lpstrFile);
  ofn.nFileOffset = static_cast<win::WORD>(offset);
  ofn.nFileExtension = static_cast<win::WORD>(extension);
  if (ofn.lpstrFileTitle && ofn.nMaxFileTitle > 0) {
    auto name = *base::toUtf16(base::winpath::base(paths[0]));
    size_t n = std::min<size_t>(name.size(), ofn.nMaxFileTitle - 1);
    std::copy_n(name.data(), n, ofn.lpstrFileTitle);
    ofn.lpstrFileTitle[n] = u'\0';
  }
  return true;
}

// Windows moves the process into the chosen folder unless asked not to.
void enterFolderOf(const std::string& windowsPath) {
  auto host = hostPathOf(base::winpath::dir(windowsPath));
  if (host) (void)::chdir(host->c_str());
}

win::BOOL fail(openFileRecord& r, win::DWORD error) {
  r.error = error;
  record(r);
  lastDialogError = error;
  return win::FALSE;
}

}  // namespace
}  // namespace winsim::desktop

namespace win {

BOOL GetOpenFileNameW(LPOPENFILENAMEW ofn) {
  using namespace winsim::desktop;
  lastDialogError = 0;
  if (!ofn || ofn->lStructSize != sizeof(OPENFILENAMEW)) {
    lastDialogError = CDERR_STRUCTSIZE;
    return FALSE;
  }
  openFileRecord r;
  r.owner = reinterpret_cast<uintptr_t>(ofn->hwndOwner);
  r.title = ofn->lpstrTitle ? utf8(ofn->lpstrTitle) : "Открытие";
  r.filters = filtersOf(ofn->lpstrFilter);
  r.filterIndex = ofn->nFilterIndex;
  r.flags = ofn->Flags;
  r.initialDir = utf8(ofn->lpstrInitialDir);
  r.pid = static_cast<int>(::getpid());
  if (!ofn->lpstrFile || ofn->nMaxFile == 0) return fail(r, CDERR_INITIALIZATION);

  std::vector<std::string> chosen;
  DWORD filterIndex = 0;
  if (auto preset = presetFor(r.title)) {
    if (preset->error) return fail(r, preset->error);
    chosen = preset->paths;
    filterIndex = preset->filterIndex;
    bool multi = ofn->Flags & OFN_ALLOWMULTISELECT;
    // What the person could not have chosen in this dialog.
    if (chosen.size() > 1 && !multi) return fail(r, FNERR_INVALIDFILENAME);
    if (ofn->Flags & OFN_FILEMUSTEXIST) {
      for (const auto& p : chosen) {
        if (!fileExists(p)) return fail(r, FNERR_INVALIDFILENAME);
      }
    }
  } else {
    auto driver = takeFileDialogDriver();
    bool toolkit = qobject_cast<QApplication*>(QCoreApplication::instance()) && onUiThread();
    if (!toolkit ||
        (!driver && (reportUnanswered("file dialog \"" + r.title + "\"") || !hasDisplay()))) {
      return fail(r, CDERR_DIALOGFAILURE);
    }
    auto shown = showDialog(*ofn, r, driver);
    chosen = std::move(shown.paths);
    filterIndex = shown.filterIndex;
  }
  if (chosen.empty()) {
    record(r);
    return FALSE;  // cancelled: CommDlgExtendedError stays 0
  }
  DWORD error = 0;
  if (!writeAnswer(*ofn, chosen, error)) return fail(r, error);
  if (filterIndex) ofn->nFilterIndex = filterIndex;
  if (!(ofn->Flags & OFN_NOCHANGEDIR)) enterFolderOf(chosen.front());
  r.answer = chosen;
  record(r);
  return TRUE;
}

DWORD CommDlgExtendedError() {
  return winsim::desktop::lastDialogError;
}

}  // namespace win

namespace winsim::desktop {

base::Error presetOpenFileAnswer(const std::string& title, const openFileAnswer& answer) {
  return updateState(kDocument, [&](nlohmann::json& doc) -> base::Error {
    doc["presets"][title] = {
        {"paths", answer.paths}, {"filter_index", answer.filterIndex}, {"error", answer.error}};
    return base::Error();
  });
}

base::Result<std::vector<openFileRecord>> recordedOpenFileDialogs() {
  auto doc = readState(kDocument);
  if (!doc) return doc.error();
  std::vector<openFileRecord> out;
  auto dialogs = doc->find("dialogs");
  if (dialogs == doc->end() || !dialogs->is_array()) return out;
  try {
    for (const auto& d : *dialogs) {
      openFileRecord r;
      r.owner = d.value("owner", uint64_t{0});
      r.title = d.value("title", "");
      for (const auto& f : d.value("filters", nlohmann::json::array())) {
        r.filters.emplace_back(f.at(0).get<std::string>(), f.at(1).get<std::string>());
      }
      r.filterIndex = d.value("filter_index", win::DWORD{0});
      r.flags = d.value("flags", win::DWORD{0});
      r.initialDir = d.value("initial_dir", "");
      r.answer = d.value("answer", std::vector<std::string>{});
      r.error = d.value("error", win::DWORD{0});
      r.pid = d.value("pid", 0);
      out.push_back(std::move(r));
    }
  } catch (const nlohmann::json::exception& e) {
    return base::errorf("file dialogs: damaged record: %s", e.what());
  }
  return out;
}

base::Error clearOpenFileDialogs() {
  return updateState(kDocument, [](nlohmann::json& doc) -> base::Error {
    doc = nlohmann::json::object();
    return base::Error();
  });
}

}  // namespace winsim::desktop
