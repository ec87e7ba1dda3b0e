// The worker's DNS routing journal: exact lines for a table of engine
// messages, the marker that switches records on and off, rotation before an
// append that would pass 512 KiB, links at the journal or its ".old" never
// written through, and the one path the elevated worker accepts.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "vpn/client/cmd/tessaline/tunnel/approuter/dns_routing_journal_windows.h"

namespace {

namespace fs = std::filesystem;
namespace px = tessaline::proxy;
using namespace std::chrono;
using tessaline::dnsRoutingJournalMetadata;

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const fs::path& p, const std::string& data) {
  std::ofstream(p, std::ios::binary) << data;
}

// 2026-12-16T14:05:06.25Z
system_clock::time_point fixedNow() {
  return system_clock::time_point(seconds(1797429906)) + milliseconds(250);
}

class Journal : public ::testing::Test {
 protected:
  void SetUp() override {
    static int n = 0;
    dir_ = fs::temp_directory_path() /
           ("tsl-journal-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
            "-" + std::to_string(n++) + "-" +
            std::to_string(std::hash<std::string>()(
                ::testing::UnitTest::GetInstance()->current_test_info()->name())));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "run");
    journal_ = (dir_ / "dns-routing.log").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  void enable() { writeFile(journal_ + ".enabled", "enabled\n"); }
  tessaline::dnsRoutingJournalHandler handler() {
    return {journal_, fixedNow, tessaline::dnsRoutingJournalLimit};
  }

  fs::path dir_;
  std::string journal_;
};

TEST_F(Journal, ExactLinesForATableOfMessages) {
  struct Row {
    const char* name;
    dnsRoutingJournalMetadata meta;
    px::DnsMessage message;
    const char* line;
  };
  const dnsRoutingJournalMetadata only{
      "only",          {" Site.Test. "},
      {"192.168.1.1"}, {"192.168.1.10", " 10.255.255.10 ", "10.255.255.10"},
      false,           " AmneziaWG "};
  const dnsRoutingJournalMetadata exclude{"exclude", {"site.test"}, {"192.168.1.1"}, {}, false, ""};
  dnsRoutingJournalMetadata forced = exclude;
  forced.mode = "only";
  forced.forceVPNDNSDefault = true;
  const Row rows[] =
      {
          {"selected name from the fake pool, mode only",
           only,
           {"fakedns", " WWW.Site.test. ", 1500, "", ""},
           R"({"cache":"miss","decision":"vpn","error":"","event":"dns_route","fallback":"cross_route_disabled","family":"ipv4","latency_ms":1.5,"mode":"only","qname":"www.site.test","query_type":"A","resolver":"fakedns","rule":"selected_domain_fakedns","timestamp":"2026-12-16T14:05:06.25Z","tunnel":"AmneziaWG"})"},
          {"physical resolver, cache hit",
           only,
           {"192.168.1.1", "other.test", 3000, "", "cache hit"},
           R"({"cache":"hit","decision":"direct","error":"","event":"dns_route","fallback":"cross_route_disabled","family":"ipv4","latency_ms":3,"mode":"only","qname":"other.test","query_type":"A","resolver":"192.168.1.1","rule":"mode_default","timestamp":"2026-12-16T14:05:06.25Z","tunnel":"physical"})"},
          {"a VPN resolver whose text holds a physical one",
           only,
           {"192.168.1.10", "other.test", 12345, "", ""},
           R"({"cache":"miss","decision":"vpn","error":"","event":"dns_route","fallback":"cross_route_disabled","family":"ipv4","latency_ms":12.345,"mode":"only","qname":"other.test","query_type":"A","resolver":"192.168.1.10","rule":"mode_default","timestamp":"2026-12-16T14:05:06.25Z","tunnel":"AmneziaWG"})"},
          {"VPN resolver with scheme and port, escaped error",
           only,
           {"udp://10.255.255.10:53", "site.test", 500, "lookup <a&b>", "Cache Optimiste"},
           R"({"cache":"optimistic","decision":"vpn","error":"lookup \u003ca\u0026b\u003e","event":"dns_route","fallback":"cross_route_disabled","family":"ipv4","latency_ms":0.5,"mode":"only","qname":"site.test","query_type":"A","resolver":"udp://10.255.255.10:53","rule":"selected_domain","timestamp":"2026-12-16T14:05:06.25Z","tunnel":"AmneziaWG"})"},
          {"selected name from the fake pool, mode exclude",
           exclude,
           {"fakedns", "site.test", 0, "", ""},
           R"({"cache":"miss","decision":"direct","error":"","event":"dns_route","fallback":"cross_route_disabled","family":"ipv4","latency_ms":0,"mode":"exclude","qname":"site.test","query_type":"A","resolver":"fakedns","rule":"selected_domain_fakedns","timestamp":"2026-12-16T14:05:06.25Z","tunnel":"physical"})"},
          {"unlisted resolver, mode exclude, no protocol",
           exclude,
           {"10.255.255.10", "x.test", 1, "", ""},
           R"({"cache":"miss","decision":"vpn","error":"","event":"dns_route","fallback":"cross_route_disabled","family":"ipv4","latency_ms":0.001,"mode":"exclude","qname":"x.test","query_type":"A","resolver":"10.255.255.10","rule":"mode_default","timestamp":"2026-12-16T14:05:06.25Z","tunnel":"active_vpn"})"},
          {"name outside the list, mode only, forced",
           forced,
           {"8.8.8.8", "x.test", 2000, "", ""},
           R"({"cache":"miss","decision":"vpn","error":"","event":"dns_route","fallback":"cross_route_disabled","family":"ipv4","latency_ms":2,"mode":"only","qname":"x.test","query_type":"A","resolver":"8.8.8.8","rule":"process_safety_default","timestamp":"2026-12-16T14:05:06.25Z","tunnel":"active_vpn"})"},
      };
  enable();
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    fs::remove(journal_);
    tessaline::setDNSRoutingJournalMetadata(journal_, r.meta);
    handler().Handle(px::LogMessage(r.message));
    EXPECT_EQ(readFile(journal_), std::string(r.line) + "\n");
  }
}

TEST(JournalClassification, DomainSelection) {
  const std::vector<std::string> list = {"", " . ", "Site.Test."};
  struct Row {
    const char* name;
    bool selected;
  };
  const Row rows[] = {{"site.test", true},     {"SITE.test.", true}, {"a.b.site.test", true},
                      {"badsite.test", false}, {"test", false},      {"site.test.org", false}};
  for (const Row& r : rows) {
    EXPECT_EQ(tessaline::domainSelected(r.name, list), r.selected) << r.name;
  }
}

TEST(JournalClassification, TimestampsKeepOnlyTheFractionTheyHave) {
  auto base = system_clock::time_point(seconds(1797429906));
  EXPECT_EQ(tessaline::journalTimestamp(base), "2026-12-16T14:05:06Z");
  EXPECT_EQ(tessaline::journalTimestamp(base + milliseconds(5)), "2026-12-16T14:05:06.005Z");
  EXPECT_EQ(tessaline::journalTimestamp(base + nanoseconds(123456789)),
            "2026-12-16T14:05:06.123456789Z");
}

TEST_F(Journal, RecordsOnlyWhileTheMarkerExists) {
  tessaline::setDNSRoutingJournalMetadata(journal_, {});
  px::DnsMessage q{"fakedns", "a.test", 1000, "", ""};
  handler().Handle(px::LogMessage(q));
  EXPECT_FALSE(fs::exists(journal_)) << "no marker, no record";

  enable();
  handler().Handle(px::LogMessage(q));
  handler().Handle(px::LogMessage(px::AccessMessage{"127.0.0.1:5000", "tcp:a.test:443"}));
  std::string one = readFile(journal_);
  EXPECT_EQ(std::count(one.begin(), one.end(), '\n'), 1) << "access messages are dropped";

  fs::remove(journal_ + ".enabled");
  handler().Handle(px::LogMessage(q));
  EXPECT_EQ(readFile(journal_), one) << "deleting the marker stops records at once";

  // The session record does not ask for the marker.
  tessaline::writeDNSRoutingSessionRecord(journal_, "exclude", fixedNow());
  EXPECT_EQ(
      readFile(journal_),
      one +
          R"({"dns_log_enabled":true,"encrypted_dns_visibility":"DoH/DoT are visible only as ordinary application connections","event":"dns_route_session","mode":"exclude","query_strategy":"UseIPv4","timestamp":"2026-12-16T14:05:06.25Z"})"
          "\n");
}

TEST_F(Journal, RotatesBeforeAnAppendThatWouldPassTheLimit) {
  ASSERT_EQ(tessaline::dnsRoutingJournalLimit, 524288);
  std::string nearlyFull(tessaline::dnsRoutingJournalLimit - 10, 'x');
  writeFile(journal_, nearlyFull);
  writeFile(journal_ + ".old", "older generation\n");
  tessaline::appendBoundedDNSRoutingJournal(journal_, "exactly ten");  // 11 bytes: one too many
  EXPECT_EQ(readFile(journal_ + ".old"), nearlyFull);
  EXPECT_EQ(readFile(journal_), "exactly ten");

  // Up to the limit itself stays in one file.
  writeFile(journal_, nearlyFull);
  fs::remove(journal_ + ".old");
  tessaline::appendBoundedDNSRoutingJournal(journal_, "0123456789");
  EXPECT_EQ(fs::file_size(journal_), static_cast<uintmax_t>(tessaline::dnsRoutingJournalLimit));
  EXPECT_FALSE(fs::exists(journal_ + ".old"));

  tessaline::appendBoundedDNSRoutingJournal(journal_, "");
  EXPECT_EQ(fs::file_size(journal_), static_cast<uintmax_t>(tessaline::dnsRoutingJournalLimit));
}

// Appends from many threads, rotating all the while, never cut or mix lines.
TEST_F(Journal, ConcurrentAppendsKeepLinesWhole) {
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([this, t] {
      for (int i = 0; i < 200; ++i) {
        std::string line = "writer " + std::to_string(t) + " line " + std::to_string(i);
        line.resize(99, '.');
        tessaline::appendBoundedDNSRoutingJournal(journal_, line + "\n", 1000);
      }
    });
  }
  for (std::thread& w : writers) w.join();
  for (const std::string& name : {journal_, journal_ + ".old"}) {
    std::string data = readFile(name);
    EXPECT_LE(data.size(), 1000u) << name;
    EXPECT_EQ(data.size() % 100, 0u) << name;
    for (size_t at = 0; at < data.size(); at += 100) {
      EXPECT_TRUE(data.compare(at, 7, "writer ") == 0 && data[at + 99] == '\n')
          << name << " at " << at;
    }
  }
}

TEST_F(Journal, LinksAtTheJournalOrItsOldAreNotFollowed) {
  fs::path target = dir_ / "target";
  writeFile(target, "precious\n");
  {
    SCOPED_TRACE("link at the journal");
    fs::create_symlink(target, journal_);
    tessaline::appendBoundedDNSRoutingJournal(journal_, "line\n");
    EXPECT_EQ(readFile(target), "precious\n");
    EXPECT_TRUE(fs::is_symlink(journal_));
    fs::remove(journal_);
  }
  {
    SCOPED_TRACE("link at .old during a rotation");
    fs::create_symlink(target, journal_ + ".old");
    writeFile(journal_, "full\n");
    tessaline::appendBoundedDNSRoutingJournal(journal_, "next\n", 8);
    EXPECT_EQ(readFile(target), "precious\n");
    EXPECT_FALSE(fs::is_symlink(journal_ + ".old"));
    EXPECT_EQ(readFile(journal_ + ".old"), "full\n");
    EXPECT_EQ(readFile(journal_), "next\n");
  }
}

TEST_F(Journal, AcceptsOnlyTheJournalBesideTheRunFolder) {
  std::string run = (dir_ / "run").string();
  struct Row {
    std::string path;
    bool accepted;
  };
  const Row rows[] = {
      {journal_, true},
      {"  " + journal_ + "  ", true},
      {(dir_ / "run" / ".." / "dns-routing.log").string(), true},
      {(dir_ / "run" / "dns-routing.log").string(), false},
      {(dir_ / "other.log").string(), false},
      {(dir_.parent_path() / "dns-routing.log").string(), false},
      {"dns-routing.log", false},
  };
  for (const Row& r : rows) {
    auto checked = tessaline::checkDNSRoutingJournalPath(r.path, run);
    EXPECT_EQ(checked.ok(), r.accepted) << r.path;
    if (checked.ok()) {
      EXPECT_EQ(*checked, journal_);
    }
  }
  auto empty = tessaline::checkDNSRoutingJournalPath("  ", run);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "application router: DNS log path is empty");

  auto creator = tessaline::dnsRoutingJournalHandlerCreator(run, fixedNow);
  EXPECT_FALSE(creator((dir_ / "elsewhere.log").string()).ok());
  auto handler = creator(journal_);
  ASSERT_TRUE(handler.ok()) << handler.error().message();
  enable();
  (*handler)(px::LogMessage(px::DnsMessage{"fakedns", "a.test", 0, "", ""}));
  EXPECT_TRUE(fs::exists(journal_));
}

// Installed for the process, the journal serves the engine's file log: DNS
// messages become records, a path other than the allowed one fails the log.
TEST_F(Journal, EngineFileLogGoesToTheJournal) {
  tessaline::installDNSRoutingJournal((dir_ / "run").string());
  enable();
  auto refused = px::Log::create({px::LogLevel::warning, (dir_ / "x.log").string(), true});
  EXPECT_FALSE(refused.ok());
  auto log = px::Log::create({px::LogLevel::warning, journal_, true});
  ASSERT_TRUE(log.ok()) << log.error().message();
  (*log)->dns({"fakedns", "a.test", 0, "", ""});
  (*log)->access({"127.0.0.1:5000", "tcp:a.test:443", "in", "out"});
  tessaline::proxy::setFileLogHandlerCreator({});
  std::string data = readFile(journal_);
  EXPECT_EQ(std::count(data.begin(), data.end(), '\n'), 1) << data;
  EXPECT_NE(data.find(R"("qname":"a.test")"), std::string::npos) << data;
}

}  // namespace
