/*
 * Converts support tickets, threads and messages between JSON and the records. Decoding collects
 * its failures in a jsonFields object and looks at them once at the end, so the result is either a
 * complete record or an error. A thread is read as a summary plus a message array from the same
 * object, and a list reuses the single-ticket decoder for each element. Encoding walks the same
 * table of summary members.
 */
#include "vpn/client/cmd/tessaline/support/support_tickets.h"

#include "vpn/client/cmd/tessaline/common/account_json.h"

namespace tessaline {
namespace {

// One list of the summary's members serves decoding and encoding alike, so
// the two directions cannot drift apart.
template <class Ticket, class Visit>
void visitSummary(Ticket& t, Visit&& visit) {
  // Ticket is deduced as const when encoding and as non-const when decoding, so one body serves
  // both. The order of the lines is also the member order of the encoded object.
  visit("id", t.ID);
  visit("number", t.Number);
  visit("created_at", t.CreatedAt);
  visit("updated_at", t.UpdatedAt);
  visit("status", t.Status);
  visit("status_label", t.StatusLabel);
  visit("description", t.Description);
  visit("platform", t.Platform);
  visit("version", t.Version);
  visit("has_screenshot", t.HasScreenshot);
  visit("message_count", t.MessageCount);
  visit("last_message", t.LastMessage);
  visit("last_author", t.LastAuthor);
  visit("last_author_name", t.LastAuthorName);
  visit("unread", t.Unread);
  visit("unread_count", t.UnreadCount);
  visit("needs_reply", t.NeedsReply);
  visit("resolution_pending", t.ResolutionPending);
}

// The member's type picks the overload. As the parameters are non-const references, a summary
// field of another type, such as int, fails to compile instead of being converted silently.
struct reader {
  jsonFields& f;
  void operator()(std::string_view key, std::string& out) { f.text(key, out); }
  void operator()(std::string_view key, int64_t& out) { f.integer(key, out); }
  void operator()(std::string_view key, bool& out) { f.flag(key, out); }
};

// Works on the caller's jsonFields, so summary errors join the caller's own and the thread decoder
// can go on reading "messages" from the same document.
void readSummary(jsonFields& f, supportTicketSummary& t) {
  visitSummary(t, reader{f});
}

base::Result<supportMessageSummary> messageFromJson(const nlohmann::json& doc) {
  supportMessageSummary m;
  jsonFields f(doc, "support message");
  f.text("id", m.ID);
  f.text("created_at", m.CreatedAt);
  f.text("author_type", m.AuthorType);
  f.text("author_name", m.AuthorName);
  f.text("text", m.Text);
  if (f.error()) return f.error();
  return m;
}

}  // namespace

base::Result<supportTicketSummary> supportTicketSummaryFromJson(const nlohmann::json& doc) {
  supportTicketSummary t;
  jsonFields f(doc, "support ticket");
  readSummary(f, t);
  if (f.error()) return f.error();
  return t;
}

base::Result<supportTicketThread> supportTicketThreadFromJson(const nlohmann::json& doc) {
  supportTicketThread t;
  jsonFields f(doc, "support thread");
  readSummary(f, t);
  // An absent or null member leaves the messages empty and is no error; only a value that is
  // present and not an array fails.
  if (const nlohmann::json* messages = f.member("messages")) {
    if (!messages->is_array()) {
      f.fail(base::newError("support thread: field \"messages\": want array"));
    } else {
      for (const auto& m : *messages) {
        auto message = messageFromJson(m);
        if (!message.ok()) {
          f.fail(base::wrap("support thread: field \"messages\"", message.error()));
          // One bad message fails the whole thread. Those already collected are dropped, because
          // the error check below returns before t does.
          break;
        }
        t.Messages.push_back(std::move(*message));
      }
    }
  }
  if (f.error()) return f.error();
  return t;
}

base::Result<std::vector<supportTicketSummary>> supportTicketListFromJson(
    const nlohmann::json& doc) {
  std::vector<supportTicketSummary> out;
  jsonFields f(doc, "support list");
  if (const nlohmann::json* tickets = f.member("tickets")) {
    if (!tickets->is_array()) {
      f.fail(base::newError("support list: field \"tickets\": want array"));
    } else {
      // The same all-or-nothing rule holds for the list: if the third of five tickets is
      // malformed, the caller gets an error and not the first two.
      for (const auto& t : *tickets) {
        auto ticket = supportTicketSummaryFromJson(t);
        if (!ticket.ok()) {
          f.fail(base::wrap("support list: field \"tickets\"", ticket.error()));
          break;
        }
        out.push_back(std::move(*ticket));
      }
    }
  }
  if (f.error()) return f.error();
  return out;
}

nlohmann::ordered_json supportTicketSummaryToJson(const supportTicketSummary& t) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  visitSummary(t, [&](const char* key, const auto& value) { out[key] = value; });
  return out;
}

// Starts from the summary object so that "messages" ends up beside the summary's members at the
// top level, where the decoder expects it.
nlohmann::ordered_json supportTicketThreadToJson(const supportTicketThread& t) {
  nlohmann::ordered_json out = supportTicketSummaryToJson(t);
  nlohmann::ordered_json messages = nlohmann::ordered_json::array();
  for (const supportMessageSummary& m : t.Messages) {
    // Unlike the summary's, these names are spelled out here and again in messageFromJson; a
    // change to one must be made in the other.
    messages.push_back({{"id", m.ID},
                        {"created_at", m.CreatedAt},
                        {"author_type", m.AuthorType},
                        {"author_name", m.AuthorName},
                        {"text", m.Text}});
  }
  out["messages"] = std::move(messages);
  return out;
}

}  // namespace tessaline
