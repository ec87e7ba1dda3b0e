// DNS queries answered by the engine's "dns" outbound, over UDP and TCP,
// with an upstream whose reply is fuzzed too: the message parser meets both
// what applications send and what a server answers. Input: one flag byte,
// a 2-byte length and the query (the stream's bytes for TCP), then the
// upstream's reply after its header and question.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <vector>

#include "base/dns_message.h"
#include "platform/proxy/engine.h"
#include "platform/proxy/loader.h"
#include "platform/proxy/outbound.h"

namespace {

namespace px = tessaline::proxy;

void check(bool ok) {
  if (!ok) std::abort();
}

// What the upstream answers with for this input: flags, answer count and
// the records after the question it echoes.
struct upstreamScript {
  uint16_t flags = 0x8180;
  uint16_t ancount = 0;
  std::vector<uint8_t> records;
};
upstreamScript script;

class scriptedUpstream final : public px::Datagrams {
 public:
  base::Error send(std::span<const uint8_t> query) override {
    base::dns::question q;
    check(base::dns::readQuestion(query, q));  // the engine asks well-formed questions
    reply_ = {uint8_t(q.id >> 8),
              uint8_t(q.id),
              uint8_t(script.flags >> 8),
              uint8_t(script.flags),
              0,
              1,
              uint8_t(script.ancount >> 8),
              uint8_t(script.ancount),
              0,
              0,
              0,
              0};
    reply_.insert(reply_.end(), q.wire.begin(), q.wire.end());
    reply_.insert(reply_.end(), script.records.begin(), script.records.end());
    return {};
  }
  base::Result<size_t> recv(std::span<uint8_t> buf) override {
    if (reply_.empty()) return base::newError("upstream: no more replies");
    size_t n = std::min(buf.size(), reply_.size());
    std::copy_n(reply_.begin(), n, buf.begin());
    reply_.clear();
    return n;
  }
  void abort() override {}

 private:
  std::vector<uint8_t> reply_;
};

class upstreamOutbound final : public px::Outbound {
 public:
  base::Result<std::unique_ptr<px::Stream>> dial(const px::Target&,
                                                 const base::ContextPtr&) override {
    return base::newError("upstream: no TCP");
  }
  base::Result<std::unique_ptr<px::Datagrams>> dialUdp(const px::Target&,
                                                       const base::ContextPtr&) override {
    return std::unique_ptr<px::Datagrams>(std::make_unique<scriptedUpstream>());
  }
};

struct noSettings : px::OutboundSettings {};

const char* kDocument[2] = {
    R"({"dns": {"queryStrategy": "UseIPv4", "servers": [
          {"address": "fakedns", "domains": ["domain:fake.test"], "skipFallback": true},
          {"address": "192.0.2.53", "tag": "up-dns"}]},
        "fakedns": {"ipPool": "198.18.0.0/15", "poolSize": 4},
        "outbounds": [{"tag": "dns-out", "protocol": "dns"},
                      {"tag": "up", "protocol": "fuzz-upstream"}],
        "routing": {"rules": [{"type": "field", "inboundTag": ["up-dns"], "outboundTag": "up"}]}})",
    R"({"dns": {"servers": [
          {"address": "fakedns", "domains": ["domain:fake.test"]},
          {"address": "192.0.2.53:5353", "tag": "up-dns"}]},
        "fakedns": {"ipPool": "198.18.0.0/15", "poolSize": 4},
        "outbounds": [{"tag": "dns-out", "protocol": "dns"},
                      {"tag": "up", "protocol": "fuzz-upstream"}],
        "routing": {"rules": [{"type": "field", "inboundTag": ["up-dns"], "outboundTag": "up"}]}})"};

std::unique_ptr<px::Engine> engineFor(int document) {
  static bool registered = [] {
    px::OutboundType t;
    t.parse = [](const nlohmann::json&, const nlohmann::json&,
                 const std::string&) -> base::Result<std::shared_ptr<const px::OutboundSettings>> {
      return std::shared_ptr<const px::OutboundSettings>(std::make_shared<noSettings>());
    };
    t.create = [](const px::OutboundConfig&,
                  px::Engine&) -> base::Result<std::unique_ptr<px::Outbound>> {
      return std::unique_ptr<px::Outbound>(std::make_unique<upstreamOutbound>());
    };
    return px::registerOutboundType("fuzz-upstream", t);
  }();
  check(registered);
  auto c = px::loadConfig(kDocument[document]);
  check(c.ok());
  // A fresh engine per input: its cache must not carry one input's answers
  // into the next.
  auto e = std::make_unique<px::Engine>(std::move(*c), px::Limits{});
  check(!e->build());
  return e;
}

// A question of class IN written without compression, as a response echoes
// it back readably.
bool plainQuestion(const base::dns::question& q) {
  auto plain = base::dns::buildQuery(q.id, q.name, q.qtype);
  return q.qclass == base::dns::kClassIN && plain.ok() && plain->size() - 12 == q.wire.size() &&
         std::equal(plain->begin() + 12, plain->end(), q.wire.begin());
}

// The parser on its own, over the raw bytes.
void parse(std::span<const uint8_t> msg) {
  base::dns::question q;
  if (base::dns::readQuestion(msg, q)) {
    auto r = base::dns::buildResponse(q, base::dns::kRcodeNoError, false, {}, 512);
    base::dns::header h;
    size_t pos = 0;
    if (plainQuestion(q))
      check(base::dns::matchResponse(r, q.id, q.name, q.qtype, h, pos) == base::dns::match::ours);
  }
  base::dns::header h;
  size_t pos = 0;
  if (base::dns::matchResponse(msg, 0, "a.test", base::dns::kTypeA, h, pos) ==
      base::dns::match::ours) {
    base::dns::record r;
    for (uint16_t i = 0; i < h.ancount && base::dns::readRecord(msg, pos, r); ++i) {
      check(r.dataPos + r.data.size() <= msg.size());
    }
  }
}

void overUdp(px::Outbound& out, std::span<const uint8_t> query) {
  auto s = out.dialUdp({"10.255.255.10", 53}, base::background());
  check(s.ok());
  check(!(*s)->send(query));
  base::dns::question q;
  if (!base::dns::readQuestion(query, q)) return;  // no answer to what is no query
  std::vector<uint8_t> buf(65535);
  auto n = (*s)->recv(buf);
  check(n.ok() && *n <= 512);
  base::dns::header h;
  size_t pos = 0;
  // The answer is the query's, its id and its question, wherever the question
  // is written plainly (a compressed one is echoed as sent).
  auto m = base::dns::matchResponse({buf.data(), *n}, q.id, q.name, q.qtype, h, pos);
  if (plainQuestion(q)) check(m == base::dns::match::ours);
}

void overTcp(px::Outbound& out, std::span<const uint8_t> bytes) {
  auto s = out.dial({"10.255.255.10", 53}, base::background());
  check(s.ok());
  check(!(*s)->writeAll(bytes));
  (*s)->closeWrite();
  std::vector<uint8_t> buf(4096);
  for (;;) {
    auto n = (*s)->read(buf);
    check(n.ok());
    if (*n == 0) break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  uint8_t flags = data[0];
  size_t len = std::min<size_t>(size - 3, size_t(data[1]) << 8 | data[2]);
  std::span<const uint8_t> query(data + 3, len);
  std::span<const uint8_t> rest(data + 3 + len, size - 3 - len);
  parse(query);
  parse(rest);
  script = {};
  if (rest.size() >= 4) {
    script.flags = uint16_t(rest[0] << 8 | rest[1]);
    script.ancount = uint16_t(rest[2] << 8 | rest[3]);
    script.records.assign(rest.begin() + 4, rest.end());
  }
  auto engine = engineFor(flags & 1);
  px::Outbound* dnsOut = engine->outbound("dns-out").outbound;
  check(dnsOut != nullptr);
  if (flags & 2) {
    overTcp(*dnsOut, query);
  } else {
    overUdp(*dnsOut, query);
  }
  return 0;
}
