// Puts something into a process-wide slot (an operation table, a resolver,
// a hook) for one scope and puts back what was there when the scope ends,
// so a failed assertion never leaves a capture of a dead test frame behind.
#pragma once

#include <functional>
#include <utility>

namespace tessaline::testing {

class scopedInstall {
 public:
  // slot = value until the scope ends, then the previous value again.
  template <class T, class V>
  scopedInstall(T& slot, V&& value)
      : restore_([&slot, saved = std::exchange(slot, T(std::forward<V>(value)))]() mutable {
          slot = std::move(saved);
        }) {}
  // Keeps what the slot holds now and puts it back at the end, whatever the
  // scope assigns to it meanwhile.
  template <class T>
  explicit scopedInstall(T& slot) : scopedInstall(slot, T(slot)) {}
  // For slots reached only through setters: install now, restore at the end.
  scopedInstall(const std::function<void()>& install, std::function<void()> restore)
      : restore_(std::move(restore)) {
    install();
  }
  ~scopedInstall() {
    if (restore_) restore_();
  }
  scopedInstall(const scopedInstall&) = delete;
  scopedInstall& operator=(const scopedInstall&) = delete;

 private:
  std::function<void()> restore_;
};

}  // namespace tessaline::testing
