// Using the account dialogs as a person does: acting inside a dialog's modal
// loop, typing, reading labels and buttons, answering and reading message
// boxes, reading the diagnostic log.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <QColor>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QWidget>

#include "platform/winsim/message_box_log.h"

namespace tessaline::accounttest {

// Runs the UI thread's queue until pred holds; false after the limit, which
// only a fault reaches.
bool waitUntil(const std::function<bool()>& pred,
               std::chrono::milliseconds limit = std::chrono::seconds(30));

// Runs fn inside the modal loop of the dialog named name, once it is the
// active modal widget.
void whenModal(const std::string& name, std::function<void(QDialog*)> fn);
// The same, and waits for fn to have run and the dialog to have closed.
bool actInModal(const std::string& name, std::function<void(QDialog*)> fn,
                const std::function<void()>& open);

// Types the text into the widget key by key, as a keyboard of any layout
// would (Cyrillic included).
void typeKeys(QWidget* w, const std::string& utf8);

// Texts of the dialog's labels in layout order, and a button by its text.
std::vector<std::string> labelTexts(const QWidget* w);
bool hasLabel(const QWidget* w, const std::string& text);
QLabel* labelWith(const QWidget* w, const std::string& text);
QPushButton* button(const QWidget* w, const std::string& text);
std::string text(const QLabel* l);
QColor colorOf(const QWidget* w);

// The answer the box titled so gets from now on: OK or Cancel.
void answerBoxWith(const std::string& title, bool ok);
// The boxes titled so.
std::vector<winsim::MessageBoxRecord> boxesTitled(const std::string& title);
// The diagnostic log's lines that contain the text.
std::vector<std::string> logLines(const std::string& containing);

// Acts that still wait for their dialog are dropped; how many there were.
int dropWaitingActs();

}  // namespace tessaline::accounttest
