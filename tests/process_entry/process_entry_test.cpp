#include <fcntl.h>
#include <gtest/gtest.h>

#include "process_runner.h"
#include "vpn/client/cmd/tessaline/process_entry.h"

namespace tessaline {
namespace {

using testing::simulatedHost;

bool startsWith(const std::string& s, const std::string& p) {
  return s.rfind(p, 0) == 0;
}

TEST(ProcessEntry, RoleDispatchTable) {
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::vector<std::string> events;  // prefixes of the log events, in order
    std::string stderrText = {};      // what a role that is not built says
  };
  const Case cases[] = {
      {{"-h"}, 0, {}},
      {{"-nope"}, 2, {}},
      {{"-parent-pid", "abc"}, 2, {}},
      {{"-recovery-lock-timeout-ms", "1.5"}, 2, {}},
      // The installer comes first; with no installed executable there it
      // changes nothing and ends with 0.
      {{"-install-update", "C:\\app.exe", "-tunnel-worker", "pipe"},
       0,
       {"[updater] process started; diagnostic_schema=2 version=",
        "[updater] update installer started; target=",
        "[updater] update install failed: текущий EXE и его резервная копия недоступны"}},
      // Recovery trusts no folder but the user's run folder and writes nothing else.
      {{"-tunnel-recovery", "/run", "-status", "s"}, 0, {}},
      // A role value of one blank counts as present.
      // The worker trusts no path it was not given for its own generation.
      {{"-tunnel-worker", " "},
       0,
       {"[worker] process started; ", "[worker] worker security context; elevated=false ",
        "[worker] worker IPC validation failed: "}},
      {{"-tunnel-worker", "\\\\.\\pipe\\x", "-parent-pid", "12"},
       0,
       {"[worker] process started; ", "[worker] worker security context; elevated=false ",
        "[worker] worker IPC validation failed: "}},
  };
  for (const auto& c : cases) {
    simulatedHost host;
    std::string err;
    EXPECT_EQ(host.run(c.args, &err), c.exitCode) << c.args[0];
    auto events = host.logEvents();
    ASSERT_EQ(events.size(), c.events.size()) << c.args[0];
    for (size_t i = 0; i < events.size(); ++i) {
      EXPECT_TRUE(startsWith(events[i], c.events[i])) << events[i];
    }
    if (c.exitCode == 2) {
      EXPECT_NE(err.find("Usage of"), std::string::npos);
    } else if (c.exitCode == 1) {
      EXPECT_EQ(err, c.stderrText) << c.args[0];
    }
  }
}

TEST(ProcessEntry, StartLineFields) {
  simulatedHost host;
  ASSERT_EQ(host.run({"-tunnel-worker", "p"}), 0);
  auto events = host.logEvents();
  ASSERT_FALSE(events.empty());
  const std::string& line = events[0];
  EXPECT_NE(line.find(" os=windows arch=amd64 pid="), std::string::npos) << line;
  EXPECT_NE(line.find(" authenticode_required=false"), std::string::npos) << line;
  EXPECT_NE(line.find(" session="), std::string::npos) << line;
}

// Arguments that leave every role flag empty start the interactive client.
TEST(ProcessEntry, InteractiveWhenNoRoleValue) {
  const std::vector<std::vector<std::string>> argSets = {
      {}, {"-tunnel-worker", ""}, {"-status", " "}, {"-tunnel-recovery="}};
  for (const auto& args : argSets) {
    simulatedHost host;
    pid_t pid = host.start(args);
    ASSERT_TRUE(host.waitForEvent("[gui] process started")) << args.size();
    kill(pid, SIGTERM);
    EXPECT_EQ(simulatedHost::wait(pid), 0);
    auto events = host.logEvents();
    ASSERT_FALSE(events.empty());
    EXPECT_TRUE(startsWith(events.back(), "[gui] gui process exiting")) << events.back();
  }
}

TEST(ProcessEntry, SecondStartActivatesFirst) {
  simulatedHost host;
  pid_t first = host.start({});
  ASSERT_TRUE(host.waitForPrimary());
  // Each later start signals once; the first consumes every signal before the
  // next start, so each one shows as a restore of its own.
  for (int i = 1; i <= 2; ++i) {
    EXPECT_EQ(host.run({}), 0);
    EXPECT_TRUE(host.waitForEvent("gui main window restored after activation", i)) << i;
  }
  kill(first, SIGTERM);
  EXPECT_EQ(simulatedHost::wait(first), 0);
  int starts = 0, secondaries = 0, exits = 0;
  for (const auto& e : host.logEvents()) {
    if (startsWith(e, "[gui] process started")) ++starts;
    if (e == "[gui] secondary GUI instance exiting after activating primary instance") {
      ++secondaries;
    }
    if (e == "[gui] gui process exiting") ++exits;
  }
  EXPECT_EQ(starts, 3);
  EXPECT_EQ(secondaries, 2);
  EXPECT_EQ(exits, 3);
}

TEST(ProcessEntry, SessionsHaveTheirOwnInstance) {
  simulatedHost host;
  pid_t a = host.start({});
  ASSERT_TRUE(host.waitForPrimary(1));
  pid_t b = host.start({}, "", {{"TESSALINE_WINSIM_SESSION", "2"}});
  ASSERT_TRUE(host.waitForPrimary(2));
  kill(a, SIGTERM);
  kill(b, SIGTERM);
  EXPECT_EQ(simulatedHost::wait(a), 0);
  EXPECT_EQ(simulatedHost::wait(b), 0);
  // Both ran to their end: a start that had found the other would have said so.
  int exits = 0;
  for (const auto& e : host.logEvents()) {
    EXPECT_EQ(e.find("secondary GUI instance"), std::string::npos) << e;
    if (e == "[gui] gui process exiting") ++exits;
  }
  EXPECT_EQ(exits, 2);
}

TEST(ProcessEntry, InteractiveStartAppliesTheJournalSetting) {
  for (bool on : {true, false}) {
    simulatedHost host;
    const auto folder = host.appFolder();
    std::filesystem::create_directories(folder);
    auto put = [&](const std::string& name, const std::string& text) {
      std::ofstream(folder / name, std::ios::binary) << text;
    };
    put("settings.json", on ? R"({"theme":"dark","log_dns_routes":true})" : R"({"theme":"dark"})");
    put("dns-routing.log", "{\"query\":\"a.example\"}\n");
    put("dns-routing.log.old", "{\"query\":\"b.example\"}\n");
    put("dns-routing.log.enabled", "stale");

    pid_t pid = host.start({});
    ASSERT_TRUE(host.waitForPrimary()) << on;
    kill(pid, SIGTERM);
    ASSERT_EQ(simulatedHost::wait(pid), 0) << on;

    if (on) {
      std::ifstream in(folder / "dns-routing.log.enabled", std::ios::binary);
      std::string marker((std::istreambuf_iterator<char>(in)), {});
      EXPECT_EQ(marker, "enabled\n");
      EXPECT_TRUE(std::filesystem::exists(folder / "dns-routing.log"));
    } else {
      // Off: the marker and what an earlier run wrote are gone.
      for (const char* name :
           {"dns-routing.log.enabled", "dns-routing.log", "dns-routing.log.old"}) {
        EXPECT_FALSE(std::filesystem::exists(folder / name)) << name;
      }
    }
  }
}

}  // namespace
}  // namespace tessaline
