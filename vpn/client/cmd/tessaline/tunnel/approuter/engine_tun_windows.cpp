/*
 * Gives the proxy engine a packet device backed by a Wintun adapter. openEngineTun gets the
 * adapter, starts a session and passes both, with a close event, to a WintunDevice that owns them
 * from then on. Read and Write move packets in batches through the session's rings, each under its
 * own mutex. Close wakes a waiting reader, waits for both directions to finish, and only then ends
 * the session and closes the adapter.
 */
#include "vpn/client/cmd/tessaline/tunnel/approuter/engine_tun_windows.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "base/hex.h"
#include "client/wintun/wintun.h"
#include "platform/proxy/tun_device.h"
#include "platform/win/synchapi.h"
#include "platform/win/unique_handle.h"
#include "vpn/client/cmd/tessaline/netconfig/managed_adapters_windows.h"

namespace tessaline {
namespace {

// 8 MiB. Wintun accepts only powers of two within its limits as a ring capacity.
constexpr uint32_t kRingCapacity = 8 << 20;
constexpr win::DWORD kRingFull = 111;  // ERROR_BUFFER_OVERFLOW

// The library wants receive/release and allocate/send serialised per session.
class WintunDevice final : public netstack::TunDevice {
 public:
  WintunDevice(wintun::AdapterPtr adapter, wintun::Session session, win::uniqueHandle closed,
               size_t mtu)
      : adapter_(std::move(adapter)),
        session_(session),
        closeEvent_(std::move(closed)),
        mtu_(mtu) {}
  ~WintunDevice() override { Close(); }

  base::Result<size_t> Read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                            size_t offset) override {
    // Held during the wait below too, which is why Close has to signal the event before it asks
    // for this mutex.
    std::lock_guard lock(readMu_);
    for (;;) {
      if (closed_.load()) return netstack::errClosed();
      size_t n = 0;
      while (n < bufs.size()) {
        auto p = session_.ReceivePacket();
        if (!p) {
          if (base::winErrorCode(p.error()) == win::ERROR_NO_MORE_ITEMS) break;
          // Packets already copied in this batch are reported together with the error.
          return {n, p.error()};
        }
        // Longer than the MTU allows: dropped, as a link would.
        if (p->size() + offset <= bufs[n].size()) {
          std::memcpy(bufs[n].data() + offset, p->data(), p->size());
          sizes[n++] = p->size();
        }
        // Dropped packets must be released too, or their ring space would never be returned to the
        // driver.
        session_.ReleaseReceivePacket(*p);
      }
      // A partly filled batch is returned at once; the wait is reached only when the ring gave
      // nothing to deliver.
      if (n > 0) return n;
      win::HANDLE waits[2] = {session_.ReadWaitEvent(), closeEvent_.get()};
      win::DWORD w = win::WaitForMultipleObjects(2, waits, win::FALSE, win::INFINITE);
      // Only the session's read event continues the loop. If both events are set, the lower index
      // wins, and the closed_ check at the top of the loop ends the read.
      if (w != win::WAIT_OBJECT_0) return netstack::errClosed();
    }
  }

  base::Result<size_t> Write(std::span<const std::span<const uint8_t>> bufs,
                             size_t offset) override {
    std::lock_guard lock(writeMu_);
    if (closed_.load()) return netstack::errClosed();
    for (const auto& b : bufs) {
      // A buffer with nothing after the offset carries no packet, and the unsigned subtraction
      // below would wrap if it were shorter.
      if (b.size() <= offset) continue;
      auto out = session_.AllocateSendPacket(static_cast<uint32_t>(b.size() - offset));
      if (!out) {
        if (base::winErrorCode(out.error()) == kRingFull) continue;  // the reader lags: drop
        return out.error();
      }
      std::memcpy(out->data(), b.data() + offset, b.size() - offset);
      session_.SendPacket(*out);
    }
    // Skipped and dropped packets count as written, so a full ring doesn't look like a failure to
    // the caller.
    return bufs.size();
  }

  size_t BatchSize() const override { return 64; }
  size_t MTU() const override { return mtu_; }

  base::Error Close() override {
    // The exchange lets one call do the work; later ones, such as the destructor's after an
    // explicit Close, return without error.
    if (closed_.exchange(true)) return {};
    win::SetEvent(closeEvent_.get());
    // With both mutexes held, no Read or Write is still using ring memory when the session ends.
    // Later calls see closed_ and return before touching it.
    std::scoped_lock lock(readMu_, writeMu_);
    session_.End();
    return adapter_->Close();
  }

 private:
  wintun::AdapterPtr adapter_;
  wintun::Session session_;
  win::uniqueHandle closeEvent_;
  size_t mtu_;
  std::atomic<bool> closed_{false};
  std::mutex readMu_, writeMu_;
};

}  // namespace

win::GUID engineAdapterGuid(const std::string& name) {
  // SHA-256 gives 32 bytes, of which the first 16 fill the GUID. The fixed prefix is part of the
  // input, so changing it would change the GUID for every name.
  auto digest = base::hexDecode(base::sha256Hex("tessaline engine adapter\n" + name));
  const std::vector<uint8_t>& d = *digest;
  win::GUID g{};
  g.Data1 = uint32_t(d[0]) << 24 | uint32_t(d[1]) << 16 | uint32_t(d[2]) << 8 | d[3];
  g.Data2 = static_cast<uint16_t>(d[4] << 8 | d[5]);
  // A name-based GUID of the hash-defined kind (version 8, RFC 4122 variant).
  g.Data3 = static_cast<uint16_t>(((d[6] & 0x0F) | 0x80) << 8 | d[7]);
  std::memcpy(g.Data4, d.data() + 8, 8);
  // Sets the top two bits to 10 and keeps the other six: 0xFF becomes 0xBF.
  g.Data4[0] = static_cast<uint8_t>((g.Data4[0] & 0x3F) | 0x80);
  return g;
}

base::Result<std::shared_ptr<netstack::TunDevice>> openEngineTun(const std::string& name,
                                                                 uint32_t mtu) {
  auto adapter = wintun::OpenAdapter(name);
  if (!adapter) {
    // Tried after any failure to open, not only when the adapter is absent; the error returned is
    // then the one from creation.
    adapter = wintun::CreateAdapter(name, proxyEngineWintunTunnelType, engineAdapterGuid(name));
    if (!adapter) return base::errorf("creating adapter: %w", adapter.error());
  }
  auto session = (*adapter)->StartSession(kRingCapacity);
  if (!session) {
    (void)(*adapter)->Close();
    return base::errorf("starting session: %w", session.error());
  }
  // Manual-reset and initially unset: once Close signals it, it stays set, so a reader that starts
  // waiting afterwards wakes too.
  win::uniqueHandle closed(win::CreateEventW(nullptr, win::TRUE, win::FALSE, nullptr));
  if (!closed.ok()) {
    // No WintunDevice exists yet to clean up, so this path does it in the same order as Close:
    // session first, then adapter.
    session->End();
    (void)(*adapter)->Close();
    return base::newError("creating the close event failed");
  }
  return std::shared_ptr<netstack::TunDevice>(
      std::make_shared<WintunDevice>(std::move(*adapter), *session, std::move(closed), mtu));
}

void registerEngineTunOpener() {
  proxy::setTunDeviceOpener(openEngineTun);
}

}  // namespace tessaline
