// DNS messages (RFC 1035): queries and the checks an answer must pass.
// Pure data handling; transports stay with their callers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base::dns {

constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeCNAME = 5;
constexpr uint16_t kTypeAAAA = 28;
constexpr uint16_t kClassIN = 1;

// A recursive query of class IN with one question. name is taken as given
// (a final dot dropped); the error names it when it is no valid DNS name.
Result<std::vector<uint8_t>> buildQuery(uint16_t id, std::string_view name, uint16_t qtype);

// Reads a possibly compressed name at pos, as written (not lower-cased);
// pos moves past it. False when malformed or longer than 255 characters.
bool readName(std::span<const uint8_t> msg, size_t& pos, std::string& out);

struct header {
  uint16_t id = 0;
  uint16_t flags = 0;
  uint16_t qdcount = 0;
  uint16_t ancount = 0;
  bool truncated() const { return flags & 0x0200; }
  int rcode() const { return flags & 0x000f; }
};

enum class match { ours, malformed, otherQuery, otherQuestion };

// Checks that msg is a response to the query (id, name, qtype) of class IN;
// name compares without case and final dot. On ours, pos is past the question.
match matchResponse(std::span<const uint8_t> msg, uint16_t id, std::string_view name,
                    uint16_t qtype, header& h, size_t& pos);

struct record {
  std::string owner;  // as written
  uint16_t type = 0;
  uint16_t cls = 0;
  size_t dataPos = 0;  // offset of the data in the message
  std::span<const uint8_t> data;
};

// Reads one resource record at pos; pos moves past it. False when malformed.
bool readRecord(std::span<const uint8_t> msg, size_t& pos, record& out);

// The one question of a query, as a server reads it.
struct question {
  uint16_t id = 0;
  uint16_t flags = 0;
  std::string name;  // as written
  uint16_t qtype = 0;
  uint16_t qclass = 0;
  std::vector<uint8_t> wire;  // the question section as received
};

// False unless msg is a query (not a response) with exactly one question.
bool readQuestion(std::span<const uint8_t> msg, question& out);

constexpr int kRcodeNoError = 0;
constexpr int kRcodeServFail = 2;
constexpr int kRcodeNxDomain = 3;
constexpr int kRcodeNotImp = 4;
constexpr int kRcodeRefused = 5;

// One answer record owned by the question's name.
struct answer {
  uint16_t type = 0;
  uint32_t ttl = 0;
  std::vector<uint8_t> data;
};

// The response to q (as readQuestion gave it) with recursion desired echoed. When it would exceed
// limit bytes it carries no answers and sets TC, as a UDP reply must.
std::vector<uint8_t> buildResponse(const question& q, int rcode, bool authoritative,
                                   std::span<const answer> answers, size_t limit = 65535);

}  // namespace base::dns
