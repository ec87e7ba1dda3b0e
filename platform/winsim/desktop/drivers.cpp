// Tests' hands on boxes and dialogs that no preset answered.
#include <deque>
#include <mutex>

#include <QFileDialog>
#include <QMessageBox>

#include "platform/winsim/desktop/desktop_control.h"
#include "platform/winsim/desktop/drivers.h"

namespace winsim::desktop {
namespace {

struct driverQueues {
  std::mutex mu;
  std::function<void(const std::string&)> unanswered;
  std::deque<std::function<void(QMessageBox&)>> boxes;
  std::deque<std::function<void(QFileDialog&)>> dialogs;
};

driverQueues& queues() {
  static driverQueues* q = new driverQueues();
  return *q;
}

template <typename T>
std::function<void(T&)> popFront(std::deque<std::function<void(T&)>>& q) {
  if (q.empty()) return {};
  auto f = std::move(q.front());
  q.pop_front();
  return f;
}

}  // namespace

void setUnansweredHandler(std::function<void(const std::string&)> handler) {
  std::lock_guard lock(queues().mu);
  queues().unanswered = std::move(handler);
}

void driveNextMessageBox(std::function<void(QMessageBox&)> driver) {
  std::lock_guard lock(queues().mu);
  queues().boxes.push_back(std::move(driver));
}

void driveNextFileDialog(std::function<void(QFileDialog&)> driver) {
  std::lock_guard lock(queues().mu);
  queues().dialogs.push_back(std::move(driver));
}

std::function<void(QMessageBox&)> takeMessageBoxDriver() {
  std::lock_guard lock(queues().mu);
  return popFront(queues().boxes);
}

std::function<void(QFileDialog&)> takeFileDialogDriver() {
  std::lock_guard lock(queues().mu);
  return popFront(queues().dialogs);
}

bool reportUnanswered(const std::string& what) {
  std::function<void(const std::string&)> handler;
  {
    std::lock_guard lock(queues().mu);
    handler = queues().unanswered;
  }
  if (!handler) return false;
  handler(what);
  return true;
}

}  // namespace winsim::desktop
