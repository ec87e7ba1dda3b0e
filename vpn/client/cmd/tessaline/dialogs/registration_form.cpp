/*
 * Holds the rules and wording of registration without touching widgets. Raw input becomes a
 * trimmed form, the form is checked before sending, and the service's answers become status texts
 * for the view. mailStatusPollDelays supplies the waits between queries about the confirmation
 * mail.
 */
#include "vpn/client/cmd/tessaline/dialogs/registration_form.h"

#include <algorithm>
#include <utility>

#include "base/strings.h"
#include "vpn/client/cmd/tessaline/dialogs/service_text.h"

namespace tessaline {
namespace {

constexpr std::string_view kPreparing = "Письмо готовится к отправке.";

}  // namespace

// Login and mail address lose surrounding spaces; the passwords don't, because a space may be part
// of them.
registrationForm registrationFormFromInput(std::string_view login, std::string_view email,
                                           std::string password, std::string repeat) {
  return registrationForm{std::string(base::trimSpace(login)), std::string(base::trimSpace(email)),
                          std::move(password), std::move(repeat)};
}

// Reports only the first problem, in the order login, mail, password, repeat. The address is
// merely tested for an "@".
registrationProblem checkRegistrationForm(const registrationForm& form) {
  if (form.login.empty()) return {registrationField::login, "Введите логин."};
  if (form.email.find('@') == std::string::npos) {
    return {registrationField::email, "Введите корректную электронную почту."};
  }
  if (codePointCount(form.password) < kMinimumPassword) {
    return {registrationField::password, "Пароль должен содержать не менее 8 символов."};
  }
  if (form.repeat != form.password) return {registrationField::repeat, "Пароли не совпадают."};
  return {};
}

registrationStatus registrationOutcomeStatus(const base::Result<registrationResult>& outcome) {
  if (!outcome.ok()) {
    return {"Не удалось зарегистрироваться: " +
                serviceTextLine(base::trimSpace(outcome.error().message())),
            statusTone::warning, "Зарегистрироваться", true};
  }
  std::string message = serviceTextLine(outcome->Message);
  return {message.empty() ? std::string(kPreparing) : message, statusTone::success,
          "Письмо готовится", outcome->DeliveryID.empty()};
}

registrationStatus mailStatusView(const mailDeliveryStatus& status) {
  std::string message = serviceTextLine(status.Message);
  std::string state(base::trimSpace(status.State));
  if (base::equalFoldASCII(state, "sent")) {
    return {message, statusTone::success, "Письмо отправлено", true};
  }
  // "sent" has returned above, so only "failed" and "expired" get here.
  if (mailStateIsFinal(state)) return {message, statusTone::warning, "Отправка не выполнена", true};
  // Still on its way: nothing has failed yet.
  return {message.empty() ? std::string(kPreparing) : message, statusTone::muted,
          "Письмо готовится", false};
}

registrationStatus mailStatusUndecided() {
  return {"Статус письма пока неизвестен. Проверьте почту позже.", statusTone::muted, "", true};
}

bool mailStateIsFinal(std::string_view state) {
  // Trims by itself, so callers may pass the state as received.
  std::string_view s = base::trimSpace(state);
  return base::equalFoldASCII(s, "sent") || base::equalFoldASCII(s, "failed") ||
         base::equalFoldASCII(s, "expired");
}

std::vector<std::chrono::seconds> mailStatusPollDelays(std::chrono::seconds budget) {
  std::vector<std::chrono::seconds> out;
  std::chrono::seconds wait{1}, total{0};
  // Waits double up to 15 seconds, and their sum never exceeds the budget: 30 seconds give 1, 2,
  // 4, 8, 15, while 20 seconds stop after 8. A budget below one second gives an empty list.
  while (total + wait <= budget) {
    out.push_back(wait);
    total += wait;
    wait = std::min(wait * 2, std::chrono::seconds(15));
  }
  return out;
}

}  // namespace tessaline
