// The support export, the DNS routing journal files and the stored setting
// that governs the journal's part.
#include <sys/stat.h>

#include "tests/diagnostic_log/test_folder.h"
#include "vpn/client/cmd/tessaline/diag/dns_routing_log_windows.h"
#include "vpn/client/cmd/tessaline/settings/settings_log_dns_routes.h"

namespace tessaline {
namespace {

using testing::LogFolderTest;

const std::string kPrevious = "\r\n--- previous rotated diagnostic context ---\r\n";
const std::string kJournal = "\r\n--- opt-in DNS routing journal (queried names preserved) ---\r\n";

class ExportTest : public LogFolderTest {
 protected:
  std::filesystem::path oldPath() const { return logPath().string() + ".old"; }
  std::filesystem::path journalPath() const { return folder_ / "dns-routing.log"; }
  void setLogDNSRoutes(bool on) {
    writeFile(folder_ / "settings.json",
              on ? R"({"theme":"dark","log_dns_routes":true})" : R"({"theme":"dark"})");
    handLogDNSRoutesSettingToLog();
  }
  std::string exportText() {
    auto text = readDiagnosticLog();
    EXPECT_TRUE(text.ok()) << text.error().message();
    return text.ok() ? *text : std::string();
  }
  // Numbered CRLF lines of about width bytes until total bytes.
  static std::string numberedLines(const std::string& tag, size_t total, size_t width = 100) {
    std::string out;
    for (int i = 0; out.size() < total; ++i) {
      std::string line = tag + " line " + std::to_string(i) + " ";
      line.resize(width - 2, 'x');
      out += line + "\r\n";
    }
    out.resize(total);
    return out;
  }
  static bool startsAtLineStart(const std::string& whole, const std::string& part) {
    size_t at = whole.find(part.substr(0, 200));
    return at == 0 || (at != std::string::npos && whole[at - 1] == '\n');
  }
};

TEST_F(ExportTest, SplicesThePreviousGenerationInFront) {
  writeFile(oldPath(), "old line\r\n");
  writeFile(logPath(), "current line\r\n");
  EXPECT_EQ(exportText(), "old line\r\n" + kPrevious + "current line\r\n");

  std::filesystem::remove(logPath());
  EXPECT_EQ(exportText(), "old line\r\n" + kPrevious);

  std::filesystem::remove(oldPath());
  writeFile(logPath(), "current line\r\n");
  EXPECT_EQ(exportText(), "current line\r\n");
}

TEST_F(ExportTest, FailsOnlyWhenNeitherGenerationCanBeRead) {
  auto text = readDiagnosticLog();
  ASSERT_FALSE(text.ok());
  EXPECT_NE(text.error().message().find(logPath().string()), std::string::npos)
      << text.error().message();

  // A folder under the log's name reads as an error, not as a crash.
  std::filesystem::create_directories(logPath());
  EXPECT_FALSE(readDiagnosticLog().ok());
  writeFile(oldPath(), "old\r\n");
  EXPECT_EQ(exportText(), "old\r\n" + kPrevious);
}

TEST_F(ExportTest, StoredTextIsRedactedAgain) {
  // Written by an older build, or by hand: secrets, a PEM block over several
  // lines, LF-only line ends and bytes that are not UTF-8.
  writeFile(
      logPath(),
      "t [gui] login password=hunter2 host=api.example.com\n"
      "t [gui] cert -----BEGIN CERTIFICATE-----\r\nMIIBaaa\r\n-----END CERTIFICATE----- done\r\n"
      "t [gui] bad \xFF\xFE bytes\r\n");
  EXPECT_EQ(exportText(),
            "t [gui] login password=[REDACTED] host=[DOMAIN]\r\n"
            "t [gui] cert [REDACTED] done\r\n"
            "t [gui] bad \xEF\xBF\xBD bytes\r\n");
}

TEST_F(ExportTest, StaysWithinHalfAMebibyte) {
  // An oversized current log keeps its end, from a line start.
  std::string current = numberedLines("cur", 530000);
  writeFile(logPath(), current);
  std::string text = exportText();
  EXPECT_LE(text.size(), 524288u);
  EXPECT_EQ(current.substr(current.size() - text.size()), text);
  EXPECT_TRUE(startsAtLineStart(current, text));
  // What room is left over may still take a scrap of the previous one.
  writeFile(oldPath(), numberedLines("old", 1000));
  std::string withOld = exportText();
  EXPECT_LE(withOld.size(), 524288u);
  EXPECT_EQ(withOld.substr(withOld.size() - text.size()), text);

  // Otherwise the previous generation fills the room, from a line start.
  current = numberedLines("cur", 500000);
  std::string old = numberedLines("old", 100000);
  writeFile(logPath(), current);
  writeFile(oldPath(), old);
  text = exportText();
  EXPECT_LE(text.size(), 524288u);
  size_t marker = text.find(kPrevious);
  ASSERT_NE(marker, std::string::npos);
  EXPECT_EQ(text.substr(marker + kPrevious.size()), current);
  std::string oldPart = text.substr(0, marker);
  EXPECT_LT(oldPart.size(), old.size());
  EXPECT_EQ(old.substr(old.size() - oldPart.size()), oldPart);
  EXPECT_TRUE(startsAtLineStart(old, oldPart));
}

TEST_F(ExportTest, JournalJoinsOnlyWhenTheSettingIsOn) {
  writeFile(logPath(), "diag\r\n");
  writeFile(journalPath(), R"({"query":"api.example.com","route":"vpn","password":"x"})"
                           "\n"
                           R"({"query":"files.example.org","route":"direct"})"
                           "\n");

  setLogDNSRoutes(false);
  EXPECT_EQ(exportText(), "diag\r\n");

  setLogDNSRoutes(true);
  EXPECT_EQ(exportText(), "diag\r\n" + kJournal +
                              R"({"query":"api.example.com","route":"vpn","password":[REDACTED]})"
                              "\r\n"
                              R"({"query":"files.example.org","route":"direct"})"
                              "\r\n");

  // A missing or unreadable journal leaves the export without its part.
  std::filesystem::remove(journalPath());
  EXPECT_EQ(exportText(), "diag\r\n");
  std::filesystem::create_directories(journalPath());
  EXPECT_EQ(exportText(), "diag\r\n");
}

TEST_F(ExportTest, JournalKeepsItsLastQuarterMebibyteFromALineStart) {
  setLogDNSRoutes(true);
  writeFile(logPath(), "diag\r\n");
  std::string journal;
  for (int i = 0; journal.size() < 300 * 1024; ++i) {
    journal += R"({"query":"host)" + std::to_string(i) +
               R"(.example.com","route":"vpn"})"
               "\n";
  }
  writeFile(journalPath(), journal);
  std::string text = exportText();
  size_t marker = text.find(kJournal);
  ASSERT_NE(marker, std::string::npos);
  std::string part = text.substr(marker + kJournal.size());
  EXPECT_LE(part.size(), 262144u + 262144u / 40);  // LF became CRLF
  EXPECT_EQ(part.rfind(R"({"query":"host)", 0), 0u) << part.substr(0, 80);
  std::string lastLine = journal.substr(journal.rfind('\n', journal.size() - 2) + 1);
  lastLine.pop_back();
  EXPECT_EQ(part.substr(part.size() - lastLine.size() - 2), lastLine + "\r\n");
  EXPECT_EQ(text.substr(0, marker), "diag\r\n");
}

TEST_F(ExportTest, DiagnosticPartGivesWayToTheJournal) {
  setLogDNSRoutes(true);
  std::string current = numberedLines("cur", 400 * 1024);
  writeFile(logPath(), current);
  writeFile(journalPath(), numberedLines("dns", 200 * 1024));
  std::string text = exportText();
  EXPECT_LE(text.size(), 524288u);
  size_t marker = text.find(kJournal);
  ASSERT_NE(marker, std::string::npos);
  std::string diag = text.substr(0, marker);
  EXPECT_LT(diag.size(), current.size());
  EXPECT_EQ(current.substr(current.size() - diag.size()), diag);
  EXPECT_TRUE(startsAtLineStart(current, diag));
  EXPECT_EQ(text.substr(marker + kJournal.size()).rfind("dns line 0 ", 0), 0u);
}

TEST_F(ExportTest, TailStartsAfterALineEndWithinTheLimit) {
  struct Tail {
    std::string data;
    int64_t limit;
    std::string want;
  } cases[] = {
      {"abc", 0, ""},
      {"", 5, ""},
      {"abc", 3, "abc"},
      {"one\ntwo\nthree", 9, "three"},
      {"one\ntwo\n", 4, "two\n"},  // the LF at the very end does not count
      {"x\xC3\xA9yz", 3, "yz"},    // never starts inside a character
  };
  for (const Tail& c : cases) EXPECT_EQ(tailDiagnosticBytes(c.data, c.limit), c.want) << c.data;
}

class JournalFilesTest : public LogFolderTest {};

TEST_F(JournalFilesTest, MarkerAndDeletion) {
  auto path = dnsRoutingLogPath();
  ASSERT_TRUE(path.ok());
  EXPECT_EQ(*path, (folder_ / "dns-routing.log").string());
  std::string marker = *path + ".enabled";

  setDNSRoutingLogEnabled(true);
  writeFile(marker, "something longer than the marker\n");
  setDNSRoutingLogEnabled(true);
  EXPECT_EQ(readFile(marker), "enabled\n");
  struct stat st {};
  ASSERT_EQ(::stat(marker.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  writeFile(*path, "journal\n");
  writeFile(*path + ".old", "older\n");
  resetDNSRoutingLog();
  EXPECT_FALSE(std::filesystem::exists(*path));
  EXPECT_FALSE(std::filesystem::exists(*path + ".old"));
  EXPECT_TRUE(std::filesystem::exists(marker));

  writeFile(*path, "journal\n");
  removeDNSRoutingLog();
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_FALSE(std::filesystem::exists(*path));

  // A folder in the marker's place, nothing to delete, or no folder at all:
  // still silent.
  std::filesystem::create_directories(marker + "/x");
  setDNSRoutingLogEnabled(true);
  setDNSRoutingLogEnabled(false);
  EXPECT_TRUE(std::filesystem::is_directory(marker));
  std::filesystem::remove_all(marker);
  removeDNSRoutingLog();
  ::unsetenv("APPDATA");
  EXPECT_FALSE(dnsRoutingLogPath().ok());
  setDNSRoutingLogEnabled(true);
  removeDNSRoutingLog();
}

TEST_F(JournalFilesTest, StoredSettingIsOnOnlyWhenTrue) {
  struct Stored {
    const char* json;  // nullptr: no file
    bool on;
  } cases[] = {
      {nullptr, false},
      {R"({"log_dns_routes":true})", true},
      {R"({"log_dns_routes":false})", false},
      {R"({"log_dns_routes":"yes"})", false},
      {R"({"log_dns_routes":null})", false},
      {R"([true])", false},
      {R"({"log_dns_routes":tru)", false},
      {"", false},
  };
  for (const Stored& c : cases) {
    std::filesystem::remove(folder_ / "settings.json");
    if (c.json) writeFile(folder_ / "settings.json", c.json);
    EXPECT_EQ(loadLogDNSRoutesSetting(), c.on) << (c.json ? c.json : "(none)");
  }
  std::filesystem::remove(folder_ / "settings.json");
  std::filesystem::create_directories(folder_ / "settings.json");
  EXPECT_FALSE(loadLogDNSRoutesSetting());
}

}  // namespace
}  // namespace tessaline
