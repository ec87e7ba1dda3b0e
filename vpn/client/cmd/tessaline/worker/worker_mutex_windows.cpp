/*
 * Takes the system-wide mutex that keeps two workers from changing the network at once.
 * acquireTunnelWorkerLock creates or opens it with the reference descriptor, reads back the
 * descriptor the object really has, validates it, and only then waits for ownership. Validation
 * checks the owner and the DACL first, which gives them their own error texts, and then compares
 * the whole descriptor with the reference. The resulting lock ends in one of two ways: release, or
 * keepUntilProcessEnds.
 */
#include "vpn/client/cmd/tessaline/worker/worker_mutex_windows.h"

#include <array>
#include <mutex>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/utf16.h"
#include "platform/win/aclapi.h"
#include "platform/win/sddl.h"
#include "platform/win/synchapi.h"
#include "platform/win/winbase_memory.h"
#include "vpn/client/cmd/tessaline/worker/worker_errors.h"

namespace tessaline {
namespace {

// A descriptor from LocalAlloc, freed with LocalFree.
struct localDescriptor {
  win::PSECURITY_DESCRIPTOR p = nullptr;
  ~localDescriptor() {
    if (p) win::LocalFree(p);
  }
};

base::Result<win::PSECURITY_DESCRIPTOR> parseReference() {
  auto w = base::toUtf16(tunnelWorkerMutexSDDL);
  if (!w.ok()) return w.error();
  win::PSECURITY_DESCRIPTOR sd = nullptr;
  if (!win::ConvertStringSecurityDescriptorToSecurityDescriptorW(w->c_str(), win::SDDL_REVISION_1,
                                                                 &sd, nullptr)) {
    return lastWinError();
  }
  // The caller now owns this LocalAlloc memory; both callers hand it at once to an object that
  // frees it.
  return sd;
}

// The descriptor as text with every part; empty when it cannot be converted,
// which never matches the reference.
std::string fullSddl(win::PSECURITY_DESCRIPTOR sd) {
  win::LPWSTR text = nullptr;
  if (!win::ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, win::SDDL_REVISION_1, 0xFF,
                                                                 &text, nullptr)) {
    return {};
  }
  // Copies the text before its buffer is freed on the next line.
  std::string out = base::fromUtf16(text);
  win::LocalFree(text);
  return out;
}

base::Error checkOwner(win::PSECURITY_DESCRIPTOR sd) {
  // Will point into sd, so it must not be freed and is valid only as long as sd.
  win::PSID owner = nullptr;
  win::BOOL defaulted = win::FALSE;
  if (!win::GetSecurityDescriptorOwner(sd, &owner, &defaulted)) {
    return base::errorf("не удалось проверить владельца блокировки VPN-worker: %w", lastWinError());
  }
  std::array<uint8_t, win::SECURITY_MAX_SID_SIZE> admins{};
  // In and out: the buffer's capacity going in, the length of the SID coming back.
  win::DWORD size = static_cast<win::DWORD>(admins.size());
  if (!win::CreateWellKnownSid(win::WinBuiltinAdministratorsSid, nullptr, admins.data(), &size)) {
    return base::errorf("не удалось определить группу администраторов Windows: %w", lastWinError());
  }
  // The call above also succeeds for a descriptor without an owner and then leaves owner null. The
  // owner matters beside the DACL because Windows lets an object's owner rewrite its DACL.
  if (!owner || defaulted || !win::EqualSid(owner, admins.data())) {
    return base::newError("глобальная блокировка VPN-worker создана недоверенным владельцем");
  }
  return {};
}

base::Error checkDacl(win::PSECURITY_DESCRIPTOR sd) {
  win::BOOL present = win::FALSE, defaulted = win::FALSE;
  win::PACL dacl = nullptr;
  if (!win::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted)) {
    return base::errorf("не удалось проверить права блокировки VPN-worker: %w", lastWinError());
  }
  if (!present) {
    return base::errorf("не удалось проверить права блокировки VPN-worker: %w",
                        base::winError(win::ERROR_OBJECT_NOT_FOUND));
  }
  win::ACL_SIZE_INFORMATION info{};
  // A DACL that is present but null grants everyone full access, so it is refused here. The two
  // entries expected are those of the reference, for SYSTEM and for Administrators; what they
  // grant is left to the text comparison.
  if (!dacl || defaulted ||
      !win::GetAclInformation(dacl, &info, sizeof info, win::AclSizeInformation) ||
      info.AceCount != 2) {
    return base::newError("глобальная блокировка VPN-worker имеет недоверенные права доступа");
  }
  return {};
}

}  // namespace

mutexSecurityAttributes::mutexSecurityAttributes(win::PSECURITY_DESCRIPTOR sd) {
  // Takes ownership of sd, which must come from LocalAlloc because the destructor frees it with
  // LocalFree.
  sa_.lpSecurityDescriptor = sd;
}

mutexSecurityAttributes::~mutexSecurityAttributes() {
  if (sa_.lpSecurityDescriptor) win::LocalFree(sa_.lpSecurityDescriptor);
}

mutexSecurityAttributes::mutexSecurityAttributes(mutexSecurityAttributes&& o) noexcept
    : sa_(o.sa_) {
  // Leaves the source empty; otherwise both destructors would free the same descriptor.
  o.sa_.lpSecurityDescriptor = nullptr;
}

base::Result<mutexSecurityAttributes> tunnelWorkerMutexSecurityAttributes() {
  auto sd = parseReference();
  if (!sd.ok()) return sd.error();
  return mutexSecurityAttributes(*sd);
}

// Borrows sd and does not free it. An empty error means that all the checks passed.
base::Error validateTunnelWorkerMutexDescriptor(win::PSECURITY_DESCRIPTOR sd) {
  if (!sd)
    return base::newError("глобальная блокировка VPN-worker не имеет дескриптора безопасности");
  if (base::Error err = checkOwner(sd)) return err;
  if (base::Error err = checkDacl(sd)) return err;
  auto reference = parseReference();
  if (!reference.ok()) {
    return base::errorf("не удалось подготовить эталон защиты блокировки VPN-worker: %w",
                        reference.error());
  }
  // The reference is parsed and turned back into text by the same function as sd, so both sides
  // are spelled the way Windows writes them. Comparing with the constant itself would depend on
  // its spelling.
  localDescriptor owned{*reference};
  std::string want = fullSddl(owned.p);
  // The test for empty is needed because two failed conversions would both give an empty text and
  // compare as equal.
  if (want.empty() || fullSddl(sd) != want) {
    return base::newError(
        "глобальная блокировка VPN-worker имеет недоверенный дескриптор безопасности");
  }
  return {};
}

void tunnelWorkerLock::release() {
  // Makes a second call harmless, such as the destructor's after an explicit release.
  if (!h_.ok()) return;
  // Has to come before the close: closing a handle does not give up ownership, and the mutex would
  // stay held while its thread lives.
  win::ReleaseMutex(h_.get());
  h_.close();
}

void tunnelWorkerLock::keepUntilProcessEnds() {
  // The handle stays open and owned; the process's end abandons the mutex.
  static std::mutex mu;
  // Raw handles, so destroying the vector at exit closes none of them.
  static std::vector<win::HANDLE> kept;
  std::lock_guard lock(mu);
  // h_ gives up the handle here, so the lock's destructor finds nothing to release.
  if (h_.ok()) kept.push_back(h_.release());
}

base::Result<tunnelWorkerLock> acquireTunnelWorkerLock(std::chrono::nanoseconds limit) {
  auto name = base::toUtf16(tunnelWorkerMutexName);
  if (!name.ok()) return name.error();
  auto attributes = tunnelWorkerMutexSecurityAttributes();
  if (!attributes.ok()) {
    return base::errorf("не удалось подготовить защиту блокировки VPN-worker: %w",
                        attributes.error());
  }
  // An existing mutex keeps its creator's descriptor, which the check below proves.
  win::uniqueHandle h(win::CreateMutexW(attributes->get(), win::FALSE, name->c_str()));
  if (!h.ok()) return base::errorf("не удалось создать блокировку VPN-worker: %w", lastWinError());
  localDescriptor read;
  // Asks for owner, group and DACL, the parts the reference is made of. The descriptor is a
  // separate allocation that read frees on every return.
  win::DWORD code =
      win::GetSecurityInfo(h.get(), win::SE_KERNEL_OBJECT,
                           win::OWNER_SECURITY_INFORMATION | win::GROUP_SECURITY_INFORMATION |
                               win::DACL_SECURITY_INFORMATION,
                           nullptr, nullptr, nullptr, nullptr, &read.p);
  base::Error invalid = code != win::ERROR_SUCCESS ? base::winError(code)
                                                   : validateTunnelWorkerMutexDescriptor(read.p);
  if (invalid) {
    return base::errorf("не удалось подтвердить защиту глобальной блокировки VPN-worker: %w",
                        invalid);
  }
  // Rounds down to whole milliseconds: 1.5 ms waits 1 ms, and anything under 1 ms tests the mutex
  // once without waiting. The limit must not be negative and must stay below 4294967295 ms, which
  // Windows takes as no limit.
  auto ms =
      static_cast<win::DWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count());
  win::DWORD wait = win::WaitForSingleObject(h.get(), ms);
  // An abandoned mutex is owned by this thread just like a signalled one. It is the expected
  // result after a holder that called keepUntilProcessEnds.
  if (wait == win::WAIT_OBJECT_0 || wait == win::WAIT_ABANDONED)
    return tunnelWorkerLock(std::move(h));
  if (wait == win::WAIT_FAILED) {
    return base::errorf("не удалось дождаться предыдущего VPN-worker: %w", lastWinError());
  }
  // What remains is the timeout. Nothing is owned, and h closes the handle on return.
  return base::errorf(
      "предыдущий VPN-worker не завершился за %s; подключение остановлено без изменения маршрутов",
      base::durationString(limit));
}

}  // namespace tessaline
