/*
 * Moves packets between a WireGuard device and a Wintun ring. createWintunDevice obtains the
 * adapter, session and close event and hands them to a sessionDevice, which releases them in
 * close. Reads and writes hold the mutex shared, while close raises a flag, signals the event to
 * wake a waiting read, and then takes the mutex exclusively, so the ring is not ended while a call
 * still uses it.
 */
#include "vpn/client/cmd/tessaline/tunnel/native/wintun_device_windows.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "client/wintun/wintun.h"
#include "platform/win/fileapi.h"
#include "platform/win/synchapi.h"
#include "platform/win/unique_handle.h"

namespace tessaline {
namespace {

const base::Error& errWintunDeviceClosed() {
  static const base::Error e = base::newError("wintun device closed");
  return e;
}

class sessionDevice final : public wintunDevice {
 public:
  sessionDevice(wintun::AdapterPtr adapter, wintun::Session session, win::uniqueHandle closeEvent,
                int mtu)
      : adapter_(std::move(adapter)),
        session_(session),
        closeEvent_(std::move(closeEvent)),
        mtu_(mtu) {}
  // Dropping the last reference also ends the session; after an explicit close this does nothing.
  ~sessionDevice() override { (void)close(); }

  // Empties the ring first and waits only when it got nothing, so a call returns at least one
  // packet or an error. The shared lock is held during the wait, which is why close must signal
  // before it asks for the lock.
  base::Result<size_t> read(wg::PacketBuf* bufs, size_t count, size_t offset) override {
    std::shared_lock lock(mu_);
    for (;;) {
      if (closed_) return errWintunDeviceClosed();
      auto n = drain(bufs, count, offset);
      if (!n.ok() || *n > 0) return n;
      win::HANDLE waits[2] = {session_.ReadWaitEvent(), closeEvent_.get()};
      win::DWORD r = win::WaitForMultipleObjects(2, waits, 0, win::INFINITE);
      // If both events are signalled, the wait reports the lower index, the packet event. Testing
      // closed_ as well keeps a busy ring from hiding the close.
      if (r == win::WAIT_OBJECT_0 + 1 || closed_) return errWintunDeviceClosed();
      if (r != win::WAIT_OBJECT_0)
        return base::wrap("wintun read wait", base::winError(win::GetLastError()));
    }
  }

  base::Error write(const wg::PacketBuf* bufs, size_t count, size_t offset) override {
    std::shared_lock lock(mu_);
    if (closed_) return errWintunDeviceClosed();
    for (size_t k = 0; k < count; ++k) {
      auto p = session_.AllocateSendPacket(static_cast<uint32_t>(bufs[k].size));
      if (!p.ok()) {
        // A dropped packet is not reported: if the third of 32 finds the ring full, the loop still
        // tries the other 29 and returns no error.
        auto code = base::winErrorCode(p.error());
        // A full ring drops the packet, as a congested link would.
        if (code == win::ERROR_BUFFER_OVERFLOW) continue;
        if (code == win::ERROR_HANDLE_EOF) return errWintunDeviceClosed();
        return base::wrap("wintun send", p.error());
      }
      // The payload starts at offset and size does not include that offset; drain fills its slots
      // the same way.
      std::memcpy(p->data(), bufs[k].data + offset, bufs[k].size);
      session_.SendPacket(*p);
    }
    return base::Error();
  }

  int mtu() const override { return mtu_; }
  size_t batchSize() const override { return 32; }
  interfaceLUID luid() const override {
    return adapter_ ? interfaceLUID(adapter_->LUID()) : interfaceLUID();
  }

  base::Error close() override {
    // The exchange lets just one caller do the work. A second caller returns at once, possibly
    // before the first has finished.
    if (closed_.exchange(true)) return base::Error();
    win::SetEvent(closeEvent_.get());
    // Reads and writes in flight leave before the ring goes away.
    std::unique_lock lock(mu_);
    session_.End();
    base::Error err = adapter_->Close();
    // Closed last, under the exclusive lock, when no read can still be waiting on it.
    closeEvent_.close();
    return err ? base::wrap("close wintun adapter", err) : base::Error();
  }

 private:
  // What the ring holds now, up to count packets, without waiting.
  base::Result<size_t> drain(wg::PacketBuf* bufs, size_t count, size_t offset) {
    size_t n = 0;
    while (n < count) {
      auto p = session_.ReceivePacket();
      if (!p.ok()) {
        auto code = base::winErrorCode(p.error());
        if (code == win::ERROR_NO_MORE_ITEMS) break;
        if (code == win::ERROR_HANDLE_EOF) return errWintunDeviceClosed();
        return base::wrap("wintun receive", p.error());
      }
      // A packet larger than the slot cannot be a packet of this MTU.
      if (bufs[n].capacity >= offset && p->size() <= bufs[n].capacity - offset) {
        std::memcpy(bufs[n].data + offset, p->data(), p->size());
        bufs[n].size = p->size();
        ++n;
      }
      // Skipped packets are released too, since the ring gets its space back only through this
      // call.
      session_.ReleaseReceivePacket(*p);
    }
    return n;
  }

  wintun::AdapterPtr adapter_;
  wintun::Session session_;
  win::uniqueHandle closeEvent_;
  int mtu_;
  std::atomic<bool> closed_{false};
  std::shared_mutex mu_;
};

// Any failure to open leads to creation, and the open error is dropped. The tunnel type and GUID
// apply only to a new adapter; one that was opened keeps its own.
base::Result<wintun::AdapterPtr> openOrCreate(const wintunDeviceOptions& o) {
  auto opened = wintun::OpenAdapter(o.name);
  if (opened.ok()) return opened;
  auto created = wintun::CreateAdapter(o.name, o.tunnelType, o.requestedGUID);
  if (!created.ok()) return base::wrap("create wintun adapter", created.error());
  return created;
}

}  // namespace

base::Result<std::shared_ptr<wintunDevice>> createWintunDevice(const wintunDeviceOptions& options) {
  auto adapter = openOrCreate(options);
  if (!adapter.ok()) return adapter.error();
  auto session = (*adapter)->StartSession(options.ringCapacity);
  if (!session.ok()) {
    (void)(*adapter)->Close();
    return base::wrap("start wintun session", session.error());
  }
  // Manual reset and initially unsignalled: once close sets it, it stays set for every waiter.
  win::uniqueHandle closeEvent(win::CreateEventW(nullptr, 1, 0, nullptr));
  if (!closeEvent.ok()) {
    // Read before the cleanup calls, which may overwrite the thread's last error.
    base::Error cause = base::winError(win::GetLastError());
    session->End();
    (void)(*adapter)->Close();
    return base::wrap("create wintun close event", cause);
  }
  return std::shared_ptr<wintunDevice>(
      std::make_shared<sessionDevice>(*adapter, *session, std::move(closeEvent), options.mtu));
}

}  // namespace tessaline
