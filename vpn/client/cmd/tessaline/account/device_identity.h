// The device identity: an X25519 key pair per account and endpoint (its
// private half is also the device's tunnel key) and the installation id,
// sealed with DPAPI in the application data folder. Every change runs under
// the process's identity mutex and the byte lock on "device-identity.lock".
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "base/error.h"

namespace tessaline {

using deviceKey = std::array<uint8_t, 32>;

struct deviceIdentity {
  std::string privateKey;  // standard base64, 44 characters
  std::string publicKey;
  std::string installationID;
};
struct deviceKeyTexts {
  std::string privateKey;
  std::string publicKey;
};

base::Result<deviceIdentity> loadOrCreateDeviceIdentity(const std::string& endpoint,
                                                        const std::string& login);
// Rotates the account's key unless another sign-in already replaced the
// refused one, in which case the stored key is returned.
base::Result<deviceKeyTexts> rotateDeviceKeyIfCurrent(const std::string& endpoint,
                                                      const std::string& login,
                                                      const std::string& refusedPrivateKey);
// The stored private key text, without creating anything; empty when none.
struct existingDeviceKey {
  std::string privateKey;
  bool found = false;
};
existingDeviceKey loadExistingDeviceKey(const std::string& endpoint, const std::string& login);

// The computer's host name, or "Windows Device".
std::string deviceDisplayName();

// The wait for another process's hold on the identity lock is bounded.
inline constexpr std::chrono::seconds kDeviceIdentityLockLimit{20};

// Takes the identity lock; the result releases it (and reports the release's
// failure).
using releaseFunc = std::function<base::Error()>;
base::Result<releaseFunc> acquireDeviceIdentityLock(
    std::chrono::milliseconds limit = kDeviceIdentityLockLimit);

base::Result<deviceKeyTexts> loadOrCreateDeviceKeyLocked(const std::string& endpoint,
                                                         const std::string& login);
base::Result<deviceKeyTexts> rotateDeviceKeyLocked(const std::string& endpoint,
                                                   const std::string& login);
struct loadedDeviceKey {
  bool found = false;
  deviceKey key{};
};
base::Result<loadedDeviceKey> loadDeviceKeyAt(const std::string& path);
base::Error saveDeviceKeyAtLocked(const std::string& path, const deviceKey& key);
deviceKeyTexts deviceKeyStrings(const deviceKey& key);
base::Result<std::string> loadOrCreateInstallationIDLocked();
bool validInstallationID(std::string_view id);

base::Result<std::string> accountDeviceKeyFilePath(const std::string& endpoint,
                                                   const std::string& login);
base::Result<std::string> deviceKeyFilePath();  // the older "devicekey.dat"
base::Result<std::string> installationIDFilePath();

}  // namespace tessaline
