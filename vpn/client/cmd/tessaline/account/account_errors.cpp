/*
 * Holds the account client's sentinel errors, one function-local static per kind, handed out by
 * reference so that base::is can match them by identity however deeply they are wrapped. An error
 * newly built from the same text is a different one and does not match.
 */
#include "vpn/client/cmd/tessaline/account/account_errors.h"

namespace tessaline {

const base::Error& errAccountSessionRevoked() {
  static const base::Error e = base::newError("сессия аккаунта отозвана");
  return e;
}

const base::Error& errAccountSessionExpired() {
  static const base::Error e = base::newError("срок сессии аккаунта истёк");
  return e;
}

bool isAccountSessionEnd(const base::Error& err) {
  return base::is(err, errAccountSessionRevoked()) || base::is(err, errAccountSessionExpired());
}

const base::Error& errDeviceKeyConflict() {
  static const base::Error e = base::newError("ключ устройства уже привязан к другому аккаунту");
  return e;
}

const base::Error& errDeviceReactivationRequired() {
  static const base::Error e =
      base::newError("требуется подтверждение повторной привязки устройства");
  return e;
}

}  // namespace tessaline
