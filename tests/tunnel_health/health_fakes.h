// Counters a test moves by hand: a device answering its text interface and
// a direct transport, both read under a lock since probes run on threads;
// and a bridge's counts.
#pragma once

#include <chrono>
#include <mutex>
#include <string>

#include "base/format.h"
#include "vpn/client/cmd/tessaline/tunnel/tunnel_handle_windows.h"

namespace healthtest {

using namespace tessaline;
using sysClock = std::chrono::system_clock;

// 2026-12-16T10:00:00Z, a fixed "now" for the injected clock.
inline sysClock::time_point t0() {
  return sysClock::time_point(std::chrono::seconds(1797415200));
}

struct counters {
  int64_t rx = 0, tx = 0;
  sysClock::time_point handshake{};
  bool valid = true;
};

struct fakeDevice : ipcTunnelDevice {
  void Close() override {}
  base::Result<std::string> IpcGet() override {
    std::lock_guard lock(mu);
    if (!c.valid) return base::newError("device closed");
    std::string text = base::sprintf("public_key=ab\nrx_bytes=%d\ntx_bytes=%d\n", c.rx, c.tx);
    if (c.handshake != sysClock::time_point{}) {
      auto sec = std::chrono::duration_cast<std::chrono::seconds>(c.handshake.time_since_epoch());
      text += base::sprintf("last_handshake_time_sec=%d\n", sec.count());
    }
    return text;
  }
  std::mutex mu;
  counters c;
};

struct fakeDirect : directTunnel {
  base::Error Close() override { return {}; }
  base::Error Start() override { return {}; }
  directTunnelStats Stats() override {
    std::lock_guard lock(mu);
    return {c.rx, c.tx, c.valid};
  }
  std::mutex mu;
  counters c;
};

// A bridge in front of the device that has carried what it is told.
struct fakeRelay : datagramRelay {
  explicit fakeRelay(relayCounts counts) : c(counts) {}
  base::Error Close() override { return {}; }
  relayCounts carried() const override { return c; }
  relayCounts c;
};

}  // namespace healthtest
