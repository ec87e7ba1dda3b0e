/*
 * Keeps a device's X25519 private key per account and one installation ID, each sealed with DPAPI
 * in files of the application data folder. The key is looked for under the account's current file
 * name, then under an earlier name, then in an older shared file, and is generated when none has
 * it. Files are read and replaced under acquireDeviceIdentityLock, which joins a process mutex
 * with a file lock. Functions ending in Locked expect the caller to hold that lock and must not
 * take it again. Key bytes are wiped once their text form has been made.
 */
#include "vpn/client/cmd/tessaline/account/device_identity.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cctype>
#include <filesystem>
#include <thread>

#include "base/format.h"
#include "base/hex.h"
#include "base/strings.h"
#include "base/utf16.h"
#include "platform/win/fileapi.h"
#include "platform/win/sysinfoapi.h"
#include "platform/win/unique_handle.h"
#include "vpn/client/cmd/tessaline/account/protected_files.h"
#include "vpn/client/cmd/tessaline/account/service_trust.h"
#include "vpn/client/cmd/tessaline/common/appdata.h"
#include "vpn/client/cmd/tessaline/common/local_files.h"
#include "vpn/client/cmd/tessaline/common/unicode_lower.h"

namespace tessaline {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Pause between two tries for the file lock while another process holds it.
constexpr auto kLockSlice = 50ms;
// Names the account file that received the older shared key, so that key
// goes to one account only.
constexpr const char* kLegacyMigratedFile = "devicekey.migrated";

std::mutex& deviceIdentityMu() {
  static std::mutex mu;
  return mu;
}

std::string unicodeLowerTrim(std::string_view s) {
  return lowerUnicode(base::trimSpace(s));
}

// Earlier builds lower-cased only ASCII letters in the key file name.
std::string asciiLowerTrim(std::string_view s) {
  return base::toLowerASCII(base::trimSpace(s));
}

// The NUL between the parts keeps different pairs apart: without it "ab" with "c" and "a" with
// "bc" would hash to the same name. Both parts must be normalised by the caller.
std::string keyFileName(std::string endpoint, const std::string& login) {
  endpoint.push_back('\0');
  return base::sha256Hex(endpoint + login) + ".dat";
}

// The name an earlier build gave the account's key file, when it differs
// from today's (a login or endpoint with non-ASCII capitals); empty otherwise.
std::string legacyKeyFileName(const std::string& endpoint, const std::string& login) {
  // ASCII lowering leaves a letter such as "Ж" alone while Unicode lowering changes it, so the two
  // names differ. For "Bob" both give "bob" and there is no separate earlier name to look for.
  std::string legacy = keyFileName(asciiLowerTrim(endpoint), asciiLowerTrim(login));
  return legacy == keyFileName(unicodeLowerTrim(endpoint), unicodeLowerTrim(login)) ? std::string()
                                                                                    : legacy;
}

// The account's key as an earlier build named its file; not found when
// there is no such name or file.
base::Result<loadedDeviceKey> loadLegacyAccountKey(const std::string& path,
                                                   const std::string& endpoint,
                                                   const std::string& login) {
  std::string legacy = legacyKeyFileName(endpoint, login);
  if (legacy.empty()) return loadedDeviceKey{};
  return loadDeviceKeyAt((fs::path(path).parent_path() / legacy).string());
}

// Whether the older shared key went to this account, under either name.
bool sharedKeyWentTo(std::string_view marker, const std::string& path, const std::string& endpoint,
                     const std::string& login) {
  // The marker holds a bare file name, not a path, so it is compared with the file name part.
  std::string target(base::trimSpace(marker));
  if (target == fs::path(path).filename().string()) return true;
  std::string legacy = legacyKeyFileName(endpoint, login);
  return !legacy.empty() && target == legacy;
}

base::Result<std::string> appFile(const char* name) {
  auto dir = appDataDir();
  if (!dir.ok()) return dir.error();
  return (fs::path(*dir) / name).string();
}

std::string base64(const uint8_t* data, size_t len) {
  // Four characters for each group of three bytes, rounded up: 32 bytes give 4 * (34 / 3) = 44.
  // EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator.
  std::string out(4 * ((len + 2) / 3), '\0');
  int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(len));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Standard alphabet with padding, exactly 32 bytes.
bool decodeKey(std::string_view text, deviceKey& key) {
  // 32 bytes are ten full groups and two bytes over, hence 44 characters with exactly one '=' at
  // the end. Two would mean 31 bytes.
  if (text.size() != 44 || text[43] != '=' || text[42] == '=') return false;
  // Checked by hand because EVP_DecodeBlock tolerates surrounding white space and would not insist
  // on the exact form.
  for (size_t i = 0; i < 43; ++i) {
    char c = text[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/') return false;
  }
  unsigned char out[33];
  int n = EVP_DecodeBlock(out, reinterpret_cast<const unsigned char*>(text.data()), 44);
  // EVP_DecodeBlock counts the padding as a zero byte, so 44 characters yield 33 bytes, of which
  // the first 32 are the key.
  bool ok = n == 33;
  if (ok) std::copy(out, out + 32, key.begin());
  OPENSSL_cleanse(out, sizeof out);
  return ok;
}

base::Result<deviceKey> generateDeviceKey() {
  deviceKey k{};
  if (RAND_bytes(k.data(), static_cast<int>(k.size())) != 1) {
    return base::newError("random source failed");
  }
  // Puts the bytes into X25519's clamped form: the low three bits and the top bit are cleared and
  // the second highest bit is set. A last byte of 0x80 becomes 0x00 and then 0x40.
  k[0] &= 248;
  k[31] &= 127;
  k[31] |= 64;
  return k;
}

// Wipes the referenced key when the scope ends, on early returns too. Declare it after the key, so
// that it is destroyed first; a return value computed from the key is complete before the wipe.
struct keyWiper {
  deviceKey& k;
  ~keyWiper() { OPENSSL_cleanse(k.data(), k.size()); }
};

// Takes the identity lock for the duration of fn.
template <class T, class F>
base::Result<T> underIdentityLock(F&& fn) {
  auto release = acquireDeviceIdentityLock();
  if (!release.ok()) return release.error();
  base::Result<T> result = fn();
  base::Error relErr = (*release)();
  // An error of fn takes precedence; a failed release turns a success into an error.
  if (result.ok() && relErr) return relErr;
  return result;
}

}  // namespace

// Accepts 32 hex digits of either case with dashes at 8, 13, 18 and 23. The version and variant
// digits are not checked.
bool validInstallationID(std::string_view id) {
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (id[i] != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(id[i]))) {
      return false;
    }
  }
  return true;
}

// The public key is derived from the private one each time, so the private key is all that needs
// storing.
deviceKeyTexts deviceKeyStrings(const deviceKey& key) {
  deviceKeyTexts out;
  out.privateKey = base64(key.data(), key.size());
  EVP_PKEY* pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, key.data(), key.size());
  uint8_t pub[32] = {};
  size_t len = sizeof pub;
  if (pkey) EVP_PKEY_get_raw_public_key(pkey, pub, &len);
  EVP_PKEY_free(pkey);
  out.publicKey = base64(pub, sizeof pub);
  return out;
}

// Creates the "devicekeys" folder as a side effect, even when the caller merely wants to look for
// a file.
base::Result<std::string> accountDeviceKeyFilePath(const std::string& endpoint,
                                                   const std::string& login) {
  auto dir = appDataDir();
  if (!dir.ok()) return dir.error();
  fs::path keys = fs::path(*dir) / "devicekeys";
  if (base::Error err = makeFolderAll(keys.string())) return err;
  return (keys / keyFileName(unicodeLowerTrim(endpoint), unicodeLowerTrim(login))).string();
}

base::Result<std::string> deviceKeyFilePath() {
  return appFile("devicekey.dat");
}
base::Result<std::string> installationIDFilePath() {
  return appFile("installation-id.dat");
}

// Threads of this process queue on the mutex first, then one of them contends with other processes
// for the file lock. The limit starts counting once the mutex is held. The mutex is not recursive,
// so a thread that already holds the lock must not call this again.
base::Result<releaseFunc> acquireDeviceIdentityLock(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> mu(deviceIdentityMu());
  auto path = appFile("device-identity.lock");
  if (!path.ok()) return base::errorf("opening device identity lock: %w", path.error());
  auto wide = base::toUtf16(*path);
  if (!wide.ok()) return base::errorf("opening device identity lock: %w", wide.error());
  // Sharing read and write lets other processes open the file as well; exclusion comes from the
  // byte lock below, not from the open. The file is created on first use and its content does not
  // matter.
  auto file = std::make_shared<win::uniqueHandle>(
      win::CreateFileW(wide->c_str(), win::GENERIC_READ | win::GENERIC_WRITE,
                       win::FILE_SHARE_READ | win::FILE_SHARE_WRITE, nullptr, win::OPEN_ALWAYS,
                       win::FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file->ok()) {
    return base::errorf("opening device identity lock: %w", base::winError(win::GetLastError()));
  }
  // Polled in slices with a limit: a process stuck while holding the lock
  // must not hang the sign-in for ever.
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    win::OVERLAPPED ov{};
    // Locks one byte at offset 0, which Windows allows even in an empty file. The call returns at
    // once when another process has it, which leaves the waiting to this loop.
    if (win::LockFileEx(file->get(), win::LOCKFILE_EXCLUSIVE_LOCK | win::LOCKFILE_FAIL_IMMEDIATELY,
                        0, 1, 0, &ov)) {
      break;
    }
    win::DWORD code = win::GetLastError();
    // The deadline is checked after a try, so even a limit of zero gets one attempt. Errors other
    // than a held lock end the wait immediately, and running out of time is reported as a timeout.
    if (code != win::ERROR_LOCK_VIOLATION || std::chrono::steady_clock::now() >= deadline) {
      if (code == win::ERROR_LOCK_VIOLATION) code = win::ERROR_TIMEOUT;
      return base::errorf("locking device identity store: %w", base::winError(code));
    }
    std::this_thread::sleep_for(kLockSlice);
  }
  // A unique_lock can only be moved, so it sits behind a shared pointer to keep the release lambda
  // copyable. The mutex must be unlocked by the thread that locked it, so release has to be called
  // on the acquiring thread.
  auto held = std::make_shared<std::unique_lock<std::mutex>>(std::move(mu));
  releaseFunc release = [file, held]() -> base::Error {
    win::OVERLAPPED ov{};
    bool unlocked = win::UnlockFileEx(file->get(), 0, 1, 0, &ov);
    // Each error code is fetched right after its call, before the next Windows call can overwrite
    // it.
    win::DWORD unlockCode = unlocked ? 0 : win::GetLastError();
    bool closed = file->close();
    win::DWORD closeCode = closed ? 0 : win::GetLastError();
    // The mutex goes last, and also after a failed unlock or close, so the next thread here does
    // not start on the file while this one is still letting go.
    if (held->owns_lock()) held->unlock();
    if (!unlocked) {
      return base::errorf("unlocking device identity store: %w", base::winError(unlockCode));
    }
    if (!closed) {
      return base::errorf("closing device identity lock: %w", base::winError(closeCode));
    }
    return base::Error();
  };
  return release;
}

base::Result<loadedDeviceKey> loadDeviceKeyAt(const std::string& path) {
  auto sealed = readWholeFile(path);
  if (!sealed.ok()) {
    // A missing file is a normal result with found unset. Other failures stay errors, so that
    // callers do not take an unreadable key for an absent one and replace it.
    if (isNotExist(sealed.error())) return loadedDeviceKey{};
    return base::errorf("reading device key: %w", sealed.error());
  }
  auto plain = dpapiUnprotect(*sealed);
  if (!plain.ok()) return base::errorf("unprotecting device key: %w", plain.error());
  loadedDeviceKey out;
  bool ok = decodeKey(base::trimSpace(*plain), out.key);
  // Wiped before the outcome is looked at, so text that failed to parse is cleared as well.
  wipeSecret(*plain);
  if (!ok) {
    return base::errorf("parsing device key: %w",
                        base::newError("illegal base64 data or wrong key length"));
  }
  out.found = true;
  return out;
}

base::Error saveDeviceKeyAtLocked(const std::string& path, const deviceKey& key) {
  // The base64 text is sealed rather than the raw bytes, because loadDeviceKeyAt expects to decode
  // text.
  std::string text = base64(key.data(), key.size());
  auto sealed = dpapiProtect(text);
  wipeSecret(text);
  if (!sealed.ok()) return base::errorf("protecting device key: %w", sealed.error());
  if (base::Error err = replaceDeviceIdentityFile(path, *sealed)) {
    return base::errorf("saving device key: %w", err);
  }
  return base::Error();
}

// Replaces whatever key the account has. The new key is returned only after it has been saved, so
// a caller never gets one that the disk does not hold.
base::Result<deviceKeyTexts> rotateDeviceKeyLocked(const std::string& endpoint,
                                                   const std::string& login) {
  auto path = accountDeviceKeyFilePath(endpoint, login);
  if (!path.ok()) return path.error();
  auto key = generateDeviceKey();
  if (!key.ok()) return base::errorf("generating device key: %w", key.error());
  keyWiper wipe{*key};
  if (base::Error err = saveDeviceKeyAtLocked(*path, *key)) return err;
  return deviceKeyStrings(*key);
}

base::Result<deviceKeyTexts> loadOrCreateDeviceKeyLocked(const std::string& endpoint,
                                                         const std::string& login) {
  auto path = accountDeviceKeyFilePath(endpoint, login);
  if (!path.ok()) return path.error();
  auto own = loadDeviceKeyAt(*path);
  // A key file that exists but cannot be read stops the call here; falling through would end in a
  // different key being written over it.
  if (!own.ok()) return own.error();
  if (own->found) {
    keyWiper wipe{own->key};
    return deviceKeyStrings(own->key);
  }
  // A file under the earlier name is copied to today's and kept, as the
  // older shared key is: an earlier build run again still finds its key.
  auto renamed = loadLegacyAccountKey(*path, endpoint, login);
  if (!renamed.ok()) return renamed.error();
  if (renamed->found) {
    keyWiper wipe{renamed->key};
    if (base::Error err = saveDeviceKeyAtLocked(*path, renamed->key)) return err;
    return deviceKeyStrings(renamed->key);
  }
  auto legacyPath = deviceKeyFilePath();
  if (!legacyPath.ok()) return legacyPath.error();
  auto legacy = loadDeviceKeyAt(*legacyPath);
  if (!legacy.ok()) return legacy.error();
  // No key under any of the three names, so this account gets its first one.
  if (!legacy->found) return rotateDeviceKeyLocked(endpoint, login);
  keyWiper wipe{legacy->key};

  // The older key goes to the first account that asks, and only to it; the
  // marker is written first so a crash cannot hand it out twice.
  auto markerPath = appFile(kLegacyMigratedFile);
  if (!markerPath.ok()) return markerPath.error();
  std::string target = fs::path(*path).filename().string();
  auto marker = readWholeFile(*markerPath);
  if (marker.ok()) {
    // A marker naming another account means a new key for this one. A marker naming this account
    // lets the copy go on, which completes a run that stopped between writing the marker and
    // saving the key.
    if (!sharedKeyWentTo(*marker, *path, endpoint, login)) {
      return rotateDeviceKeyLocked(endpoint, login);
    }
  } else if (!isNotExist(marker.error())) {
    return base::errorf("reading device key: %w", marker.error());
  } else if (base::Error err = replaceDeviceIdentityFile(*markerPath, target)) {
    return base::errorf("saving device key: %w", err);
  }
  // From now on the key is found under the account's own name, and the older file is no longer
  // consulted for it.
  if (base::Error err = saveDeviceKeyAtLocked(*path, legacy->key)) return err;
  return deviceKeyStrings(legacy->key);
}

base::Result<std::string> loadOrCreateInstallationIDLocked() {
  auto path = installationIDFilePath();
  if (!path.ok()) return path.error();
  auto sealed = readWholeFile(*path);
  if (!sealed.ok()) {
    // A new ID is made only when the file is missing; a read failure is returned, so a passing
    // fault does not change the installation's identity.
    if (!isNotExist(sealed.error())) {
      return base::errorf("reading installation identity: %w", sealed.error());
    }
    uint8_t b[16];
    if (RAND_bytes(b, sizeof b) != 1) {
      return base::errorf("generating installation identity: %w",
                          base::newError("random source failed"));
    }
    // Sets the version 4 and variant bits of a random UUID: 0xab in byte 6 becomes 0x4b, and 0xff
    // in byte 8 becomes 0xbf.
    b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
    std::string id = base::sprintf(
        "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1], b[2],
        b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    auto protectedID = dpapiProtect(id);
    if (!protectedID.ok()) return protectedID.error();
    if (base::Error err = replaceDeviceIdentityFile(*path, *protectedID)) {
      return base::errorf("saving installation identity: %w", err);
    }
    return id;
  }
  auto plain = dpapiUnprotect(*sealed);
  if (!plain.ok()) return base::errorf("reading installation identity: %w", plain.error());
  // The unsealed text must match the exact form, as it is not trimmed first. A bad value is an
  // error and the file is left as it is.
  if (!validInstallationID(*plain)) {
    return base::newError("reading installation identity: invalid persisted value");
  }
  return *plain;
}

base::Result<deviceIdentity> loadOrCreateDeviceIdentity(const std::string& endpoint,
                                                        const std::string& login) {
  // One lock spans both parts. If the ID fails after a key was created, the key stays on disk and
  // the next call finds it.
  return underIdentityLock<deviceIdentity>([&]() -> base::Result<deviceIdentity> {
    auto keys = loadOrCreateDeviceKeyLocked(endpoint, login);
    if (!keys.ok()) return keys.error();
    auto id = loadOrCreateInstallationIDLocked();
    if (!id.ok()) return id.error();
    return deviceIdentity{keys->privateKey, keys->publicKey, *id};
  });
}

base::Result<deviceKeyTexts> rotateDeviceKeyIfCurrent(const std::string& endpoint,
                                                      const std::string& login,
                                                      const std::string& refusedPrivateKey) {
  return underIdentityLock<deviceKeyTexts>([&]() -> base::Result<deviceKeyTexts> {
    auto path = accountDeviceKeyFilePath(endpoint, login);
    if (!path.ok()) return path.error();
    auto stored = loadDeviceKeyAt(*path);
    if (!stored.ok()) return stored.error();
    if (stored->found) {
      keyWiper wipe{stored->key};
      deviceKeyTexts texts = deviceKeyStrings(stored->key);
      // Guards against rotating twice: if two callers were refused with key A, the first stores B,
      // and the second finds B instead of A and gets B back. When no key is stored, a new one is
      // made below.
      if (texts.privateKey != refusedPrivateKey) return texts;
      wipeSecret(texts.privateKey);
    }
    return rotateDeviceKeyLocked(endpoint, login);
  });
}

// Looks for a key without creating or copying one. Any failure, the lock included, gives a result
// without a key instead of an error.
existingDeviceKey loadExistingDeviceKey(const std::string& endpoint, const std::string& login) {
  auto release = acquireDeviceIdentityLock();
  if (!release.ok()) return {};
  existingDeviceKey out;
  auto path = accountDeviceKeyFilePath(endpoint, login);
  if (path.ok()) {
    std::error_code ec;
    // Once the account's own file exists the older places are not tried, even if it cannot be
    // read, matching the order in loadOrCreateDeviceKeyLocked.
    if (fs::exists(*path, ec)) {
      if (auto own = loadDeviceKeyAt(*path); own.ok() && own->found) {
        keyWiper wipe{own->key};
        out = {deviceKeyStrings(own->key).privateKey, true};
      }
    } else if (auto renamed = loadLegacyAccountKey(*path, endpoint, login);
               renamed.ok() && renamed->found) {
      keyWiper wipe{renamed->key};
      out = {deviceKeyStrings(renamed->key).privateKey, true};
    } else if (auto legacyPath = deviceKeyFilePath(); legacyPath.ok()) {
      // The older key counts only for the account it went to, or while it
      // went to none.
      auto marker = appFile(kLegacyMigratedFile);
      auto target =
          marker.ok() ? readWholeFile(*marker) : base::Result<std::string>(marker.error());
      // A missing marker means the shared key is still unclaimed and counts for this account; any
      // other read error counts as not ours.
      bool mine = !target.ok() ? isNotExist(target.error())
                               : sharedKeyWentTo(*target, *path, endpoint, login);
      if (mine) {
        if (auto legacy = loadDeviceKeyAt(*legacyPath); legacy.ok() && legacy->found) {
          keyWiper wipe{legacy->key};
          out = {deviceKeyStrings(legacy->key).privateKey, true};
        }
      }
    }
  }
  (void)(*release)();
  return out;
}

std::string deviceDisplayName() {
  constexpr auto kForm = win::ComputerNamePhysicalDnsHostname;
  std::u16string buf(64, u'\0');
  // On input this is the capacity in UTF-16 units. On success it becomes the length without the
  // NUL, and on ERROR_MORE_DATA the size needed with the NUL, which the second call uses.
  win::DWORD size = static_cast<win::DWORD>(buf.size());
  if (!win::GetComputerNameExW(kForm, buf.data(), &size)) {
    if (win::GetLastError() != win::ERROR_MORE_DATA || size == 0) return "Windows Device";
    buf.assign(size, u'\0');
    if (!win::GetComputerNameExW(kForm, buf.data(), &size)) return "Windows Device";
  }
  // Cuts the buffer to the name: a name of 9 characters shrinks it from 64 to 9, leaving no
  // trailing NULs in the converted text.
  buf.resize(size);
  std::string name = base::fromUtf16(buf);
  if (base::trimSpace(name).empty()) return "Windows Device";
  return name;
}

}  // namespace tessaline
