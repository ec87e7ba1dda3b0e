// The sign-up form's rules and texts: what the form refuses and in which
// order, how each answer of the service reads in the status line, and when
// the confirmation mail's status is asked for.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "vpn/client/cmd/tessaline/account/login.h"

namespace tessaline {

struct registrationForm {
  std::string login;  // trimmed
  std::string email;  // trimmed
  std::string password;
  std::string repeat;
};
registrationForm registrationFormFromInput(std::string_view login, std::string_view email,
                                           std::string password, std::string repeat);

enum class registrationField { none, login, email, password, repeat };
struct registrationProblem {
  registrationField field = registrationField::none;
  std::string text;
};
// The first field the form is refused for, with its text; none when it may be sent.
registrationProblem checkRegistrationForm(const registrationForm& form);

// The palette colour a status text is shown in.
enum class statusTone { muted, success, warning };
struct registrationStatus {
  std::string text;
  statusTone tone = statusTone::muted;
  std::string button;  // the register button's text; empty leaves it
  bool final = false;  // the mail's delivery is decided: polling ends
};
registrationStatus registrationOutcomeStatus(const base::Result<registrationResult>& outcome);
registrationStatus mailStatusView(const mailDeliveryStatus& status);
// Shown when the polling gave up before the delivery was decided.
registrationStatus mailStatusUndecided();

bool mailStateIsFinal(std::string_view state);

// How long the mail's status is followed in all.
constexpr std::chrono::seconds kMailStatusPollBudget{600};
// The fewest characters (code points) the service takes for a password.
constexpr size_t kMinimumPassword = 8;
// The wait before each status call: 1, 2, 4, 8, then 15 s each, as long as
// the waits add up to no more than the budget.
std::vector<std::chrono::seconds> mailStatusPollDelays(
    std::chrono::seconds budget = kMailStatusPollBudget);

}  // namespace tessaline
