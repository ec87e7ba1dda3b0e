#include "vpn/client/cmd/tessaline/dialogs/support_widgets_windows.h"

#include <QPushButton>

#include <vector>

#include "base/format.h"
#include "base/utf16.h"
#include "platform/win/commdlg.h"
#include "vpn/client/cmd/tessaline/ui/window_handle_windows.h"

namespace tessaline {

QPushButton* pushButton(QWidget* parent, const std::string& text, const char* name) {
  auto* button = new QPushButton(QString::fromStdString(text), parent);
  button->setObjectName(name);
  button->setAutoDefault(false);
  button->setDefault(false);
  return button;
}

base::Result<std::optional<std::string>> chooseScreenshotFile(QWidget* owner) {
  // Description and patterns, each ended by NUL, the list by a second one.
  std::u16string filter = u"Изображения (*.png;*.jpg;*.jpeg)";
  filter.push_back(u'\0');
  filter += u"*.png;*.jpg;*.jpeg";
  filter.push_back(u'\0');
  std::u16string title = u"Выберите скриншот";
  std::vector<char16_t> file(32768, u'\0');
  win::OPENFILENAMEW ofn{};
  ofn.lStructSize = sizeof ofn;
  ofn.hwndOwner = owner ? hwndOf(owner) : nullptr;
  ofn.lpstrFilter = filter.c_str();
  ofn.nFilterIndex = 1;
  ofn.lpstrFile = file.data();
  ofn.nMaxFile = static_cast<win::DWORD>(file.size());
  ofn.lpstrTitle = title.c_str();
  ofn.Flags = win::OFN_EXPLORER | win::OFN_FILEMUSTEXIST | win::OFN_PATHMUSTEXIST |
              win::OFN_HIDEREADONLY | win::OFN_NOCHANGEDIR;
  if (win::GetOpenFileNameW(&ofn)) return std::optional<std::string>(base::fromUtf16(file.data()));
  win::DWORD code = win::CommDlgExtendedError();
  if (code == 0) return std::optional<std::string>();
  return base::errorf("ошибка диалога выбора файла 0x%04X", code);
}

}  // namespace tessaline
