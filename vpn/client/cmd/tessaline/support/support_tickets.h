// The records of the account service's support tickets: one ticket as the
// list and the thread describe it, and one message of a thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace tessaline {

struct supportTicketSummary {
  std::string ID;                  // "id"
  std::string Number;              // "number"
  std::string CreatedAt;           // "created_at"
  std::string UpdatedAt;           // "updated_at"
  std::string Status;              // "status"
  std::string StatusLabel;         // "status_label"
  std::string Description;         // "description"
  std::string Platform;            // "platform"
  std::string Version;             // "version"
  bool HasScreenshot = false;      // "has_screenshot"
  int64_t MessageCount = 0;        // "message_count"
  std::string LastMessage;         // "last_message"
  std::string LastAuthor;          // "last_author"
  std::string LastAuthorName;      // "last_author_name"
  bool Unread = false;             // "unread"
  int64_t UnreadCount = 0;         // "unread_count"
  bool NeedsReply = false;         // "needs_reply"
  bool ResolutionPending = false;  // "resolution_pending"

  bool operator==(const supportTicketSummary&) const = default;
};

struct supportMessageSummary {
  std::string ID;          // "id"
  std::string CreatedAt;   // "created_at"
  std::string AuthorType;  // "author_type"
  std::string AuthorName;  // "author_name"
  std::string Text;        // "text"

  bool operator==(const supportMessageSummary&) const = default;
};

// The thread, reply and resolution answers: the summary's members at the top
// level, plus the messages in the service's order.
struct supportTicketThread : supportTicketSummary {
  std::vector<supportMessageSummary> Messages;  // "messages"

  bool operator==(const supportTicketThread&) const = default;
};

// The create call's answer.
struct supportTicketReceipt {
  std::string ID;      // "id"
  std::string Number;  // "number"
};

// An image attached to a new ticket: 1 byte to 3 MiB of PNG or JPEG.
struct supportScreenshot {
  std::string Name;
  std::string MIMEType;  // "image/png" or "image/jpeg"
  std::string Bytes;

  bool operator==(const supportScreenshot&) const = default;
};

// Decoding with the service's rules: absent or null members keep their zero
// value, a member of the wrong type fails.
base::Result<supportTicketSummary> supportTicketSummaryFromJson(const nlohmann::json& doc);
base::Result<supportTicketThread> supportTicketThreadFromJson(const nlohmann::json& doc);
// The list answer's "tickets"; absent or null is an empty list.
base::Result<std::vector<supportTicketSummary>> supportTicketListFromJson(
    const nlohmann::json& doc);

// The service's side of the same records (the testbed serves them).
nlohmann::ordered_json supportTicketSummaryToJson(const supportTicketSummary& t);
nlohmann::ordered_json supportTicketThreadToJson(const supportTicketThread& t);

}  // namespace tessaline
