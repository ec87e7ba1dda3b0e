/*
 * Turns decoded ticket records into the text shown to the user. The two list labels put status,
 * unread count and time on one line, the fuller one adding author and excerpt, while the thread
 * text repeats author, time and body for each message. The small helpers each fall back to another
 * value when their input is blank or cannot be converted, so the composing functions handle no
 * errors.
 */
#include "vpn/client/cmd/tessaline/support/support_labels.h"

#include "base/format.h"
#include "base/strings.h"
#include "vpn/client/cmd/tessaline/account/login.h"
#include "vpn/client/cmd/tessaline/common/local_time.h"

namespace tessaline {
namespace {

constexpr size_t kExcerptRunes = 70;

// Line ends become spaces (a CR LF pair one space, so a list line shows no
// stray control character), and more than 70 code points are cut to 70 and
// an ellipsis; the cut never splits a character.
std::string excerptOf(std::string_view text) {
  std::string_view trimmed = base::trimSpace(text);
  std::string flat;
  for (size_t i = 0; i < trimmed.size(); ++i) {
    // Skips the CR of a pair and lets the LF that follows produce the space: "a\r\nb" becomes "a
    // b". A lone CR is replaced on the next line.
    if (trimmed[i] == '\r' && i + 1 < trimmed.size() && trimmed[i + 1] == '\n') continue;
    flat += (trimmed[i] == '\n' || trimmed[i] == '\r') ? ' ' : trimmed[i];
  }
  size_t runes = 0;
  for (size_t i = 0; i < flat.size(); ++i) {
    // UTF-8 continuation bytes (0x80 to 0xBF) are not counted, so runes grows once per character
    // and i can only stop at the first byte of one.
    if ((static_cast<unsigned char>(flat[i]) & 0xC0) == 0x80) continue;
    // Tested before counting, so the cut happens only when a 71st code point begins; a text of
    // exactly 70 is returned whole, without the ellipsis.
    if (runes == kExcerptRunes) return flat.substr(0, i) + "…";
    ++runes;
  }
  return flat;
}

}  // namespace

std::string supportDisplayTime(const std::string& timestamp) {
  std::optional<wallClock::time_point> t = parseRFC3339(timestamp);
  if (!t) return timestamp;
  win::SYSTEMTIME st = localSystemTime(*t);
  // A zero year is treated as a failed conversion, and the raw text is shown instead of a date
  // made of zeros.
  if (st.wYear == 0) return timestamp;
  return base::sprintf("%02d.%02d.%04d %02d:%02d", st.wDay, st.wMonth, st.wYear, st.wHour,
                       st.wMinute);
}

std::string supportAuthorName(const std::string& name, const std::string& authorType) {
  std::string trimmed(base::trimSpace(name));
  if (!trimmed.empty()) return trimmed;
  // Any type other than exactly "admin", an empty one included, is shown as the user.
  return authorType == "admin" ? "Техническая поддержка" : "Вы";
}

std::string supportStatusText(const supportTicketSummary& ticket) {
  std::string label(base::trimSpace(ticket.StatusLabel));
  return label.empty() ? ticket.Status : label;
}

std::string supportTicketListLabel(const supportTicketSummary& t) {
  std::string status = supportStatusText(t);
  if (t.Unread) status += base::sprintf(" · %d новых", t.UnreadCount);
  std::string excerpt = excerptOf(t.LastMessage);
  // A last message of nothing but white space trims to empty, so the description takes its place.
  if (excerpt.empty()) excerpt = excerptOf(t.Description);
  return base::sprintf("●  Заявка №%s  ·  %s  ·  Ответ: %s  ·  %s  ·  %s", t.Number, status,
                       supportAuthorName(t.LastAuthorName, t.LastAuthor),
                       supportDisplayTime(t.UpdatedAt), excerpt);
}

std::string betaSupportTicketListLabel(const supportTicketSummary& t) {
  // The count alone decides here, whereas the fuller label goes by the Unread flag.
  std::string count = t.UnreadCount > 0 ? base::sprintf("   %d новых", t.UnreadCount) : "";
  return base::sprintf("●  Заявка №%s     %s%s     %s", t.Number, supportStatusText(t), count,
                       supportDisplayTime(t.UpdatedAt));
}

std::string supportThreadText(const supportTicketThread& thread) {
  if (thread.Messages.empty()) return "В переписке пока нет сообщений.";
  std::string separator = "\r\n\r\n";
  for (int i = 0; i < 36; ++i) separator += "─";
  separator += "\r\n\r\n";
  std::string out;
  for (size_t i = 0; i < thread.Messages.size(); ++i) {
    const supportMessageSummary& m = thread.Messages[i];
    if (i > 0) out += separator;
    out += base::sprintf("%s  ·  %s\r\n%s", supportAuthorName(m.AuthorName, m.AuthorType),
                         supportDisplayTime(m.CreatedAt), std::string(base::trimSpace(m.Text)));
  }
  return out;
}

}  // namespace tessaline
