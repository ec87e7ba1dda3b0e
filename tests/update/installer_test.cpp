// The installer role, run as the real executable in a copied install folder
// (never on the build's own binary), and its parts in process.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>

#include "base/format.h"
#include "base/hex.h"
#include "base/utf16.h"
#include "platform/win/fileapi.h"
#include "platform/win/unique_handle.h"
#include "platform/winsim/message_box_log.h"
#include "testbed/topology/build_tree.h"
#include "testbed/topology/child_process.h"
#include "tests/update/update_fixture.h"
#include "vpn/client/cmd/tessaline/ui/gui_instance_windows.h"
#include "vpn/client/cmd/tessaline/update/updater_windows.h"

namespace tessaline::testing {
namespace {

using namespace std::chrono_literals;

// Runs the downloaded executable as a child process in its installer role against an installed
// copy, and judges the result by digests, the folder's contents, the log and the recorded message
// boxes. installerWorld builds that setting, and the test process holds the interactive instance,
// so a client started by the installer only logs a line and ends. Exit code 0 does not mean that
// the update was installed: refused updates end with 0 too and explain themselves in a message
// box. The InstallerParts tests call the steps directly, with the file operations replaced where
// retries are counted.
std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// This build's executable without its debug sections, made once a run: a
// copy the install tests can make many times over.
const fs::path& buildExecutable() {
  // A static local is initialised once, so objcopy runs on the first use only. The process id in
  // the name keeps test processes that run side by side off each other's copy.
  static const fs::path copy = [] {
    fs::path out = fs::temp_directory_path() /
                   ("tessaline-installer-test-" + std::to_string(::getpid()) + ".exe");
    std::string cmd = "objcopy --strip-debug '" +
                      std::string(tessaline::testbed::builtFile(TESSALINE_EXE)) + "' '" +
                      out.string() + "'";
    // If objcopy is absent or fails, the unstripped build is copied instead; the tests then just
    // copy larger files.
    if (std::system(cmd.c_str()) != 0)
      fs::copy_file(tessaline::testbed::builtFile(TESSALINE_EXE), out);
    // std::atexit takes a plain function, so the lambda cannot capture the path and builds it
    // again from the same parts.
    std::atexit([] {
      std::error_code ec;
      fs::remove(fs::temp_directory_path() /
                     ("tessaline-installer-test-" + std::to_string(::getpid()) + ".exe"),
                 ec);
    });
    return out;
  }();
  return copy;
}

std::string digestOf(const fs::path& p) {
  return base::sha256Hex(readBytes(p));
}

// An install folder with an old executable, and the new one downloaded
// beside the user's files: both are this build, signed as two releases.
class installerWorld {
 public:
  installerWorld() : host_("tsl-installer") {
    installDir_ = host_.root() / "Programs" / "Korvestane VPN";
    fs::create_directories(installDir_);
    fs::create_directories(host_.root() / "Downloads");
    target_ = installDir_ / "Korvestane VPN.exe";
    source_ = host_.root() / "Downloads" / "Korvestane_VPN_1.1.0.exe";
    fs::copy_file(buildExecutable(), target_);
    fs::copy_file(buildExecutable(), source_);
    auto key = ::testbed::testPublisherKey();
    // signFileInPlace returns an error that is false on success, so ready_ is set only if both
    // files were signed. The two versions make two different files out of one build.
    if (key.ok() && !::testbed::signFileInPlace(target_, *key, "0.9.0", "windows") &&
        !::testbed::signFileInPlace(source_, *key, "1.1.0", "windows")) {
      ready_ = true;
    }
    // Signing changes the bytes, so the digests can be taken only after it.
    oldDigest_ = digestOf(target_);
    newDigest_ = digestOf(source_);
    // This process holds the interactive instance, so a client the
    // installer starts only reports itself and ends.
    auto instance = acquireGUIInstance();
    // If another process already holds the instance, a started client would not end as the tests
    // expect, so the world reports itself as not ready.
    if (instance.ok() && instance->primary) {
      instance_ = instance->instance;
    } else {
      ready_ = false;
    }
  }
  ~installerWorld() {
    if (instance_) instance_->Close();
  }

  bool ready() const { return ready_; }
  const fs::path& target() const { return target_; }
  const fs::path& source() const { return source_; }
  const fs::path& installDir() const { return installDir_; }
  const std::string& oldDigest() const { return oldDigest_; }
  const std::string& newDigest() const { return newDigest_; }
  fs::path logPath() const { return host_.appDir() / "diagnostic.log"; }

  // The installer's exit code, 128 + signal when killed.
  int install(const std::string& expected, uint64_t pid = 0,
              const std::vector<std::string>& extraEnv = {},
              std::optional<std::string> targetArg = std::nullopt) {
    testbed::ChildSpec spec;
    // The program started is the downloaded file itself, which installs itself over the target.
    // The digest is passed on unaltered, so a test can give it with blanks, in capitals or wrong.
    spec.argv = {source_.string(),
                 "-install-update",
                 targetArg.value_or(target_.string()),
                 "-wait-update-pid",
                 std::to_string(pid),
                 "-expected-update-sha256",
                 expected};
    spec.env = extraEnv;
    // Not a process group the test stops: the client the installer starts
    // must outlive it, as on Windows.
    auto pidOf = testbed::spawnTiedChild(spec);
    // The value -1 stands for a child that could not be started and, further down, for one that
    // ran out of time; neither can be mistaken for an exit code.
    if (!pidOf.ok()) return -1;
    int status = 0;
    // 6000 polls of 10 ms give the installer about a minute before it is killed.
    for (int i = 0; i < 6000; ++i) {
      if (::waitpid(*pidOf, &status, WNOHANG) == *pidOf) {
        // A child ended by SIGKILL, signal 9, gives 128 + 9 = 137.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(10ms);
    }
    ::kill(*pidOf, SIGKILL);
    ::waitpid(*pidOf, &status, 0);
    return -1;
  }

  std::vector<std::string> logLines() const {
    std::vector<std::string> out;
    // If there is no log yet, the stream fails at once and the result is an empty list.
    std::ifstream in(logPath(), std::ios::binary);
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
  }
  // Counts lines, not occurrences, so a text that stands twice in one line counts once.
  int logCount(const std::string& text) const {
    int n = 0;
    for (const auto& l : logLines())
      if (l.find(text) != std::string::npos) ++n;
    return n;
  }
  // Waits for the restarted client's report (it runs on its own after the
  // installer has ended).
  bool waitForRestarts(int n) const {
    auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until) {
      // The log keeps the reports of earlier runs, so n is the total since the world was made, not
      // the number of new restarts.
      if (logCount("[gui] secondary GUI instance exiting") >= n) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  std::vector<winsim::MessageBoxRecord> boxes() const {
    auto b = winsim::recordedMessageBoxes();
    return b.ok() ? *b : std::vector<winsim::MessageBoxRecord>{};
  }
  std::vector<std::string> installFiles() const { return namesIn(installDir_); }

 private:
  // Members are destroyed in reverse order, so with host_ declared first the folders outlast the
  // instance and everything else kept here.
  freshHostFolders host_;
  fs::path installDir_, target_, source_;
  std::string oldDigest_, newDigest_;
  std::shared_ptr<guiInstance> instance_;
  bool ready_ = false;
};

class Installer : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(w.ready()); }
  installerWorld w;
};

TEST_F(Installer, ReplacesKeepsTheBackupAndRestarts) {
  // The expected digest is accepted in capitals and with blanks around it.
  EXPECT_EQ(w.install("  " + upper(w.newDigest()) + " "), 0);
  EXPECT_EQ(digestOf(w.target()), w.newDigest());
  // The replaced executable stays beside the target under the added ".previous", and its digest
  // shows that it is the old one in full.
  EXPECT_EQ(digestOf(w.target().string() + ".previous"), w.oldDigest());
  EXPECT_EQ(w.installFiles(),
            (std::vector<std::string>{"Korvestane VPN.exe", "Korvestane VPN.exe.previous"}))
      << "no temporary file is left";
  EXPECT_TRUE(w.waitForRestarts(1)) << "the installed client is started again";
  EXPECT_EQ(w.logCount("[updater] process started"), 1);
  EXPECT_EQ(w.logCount("[updater] update installed"), 1);
  EXPECT_TRUE(w.boxes().empty());
}

TEST_F(Installer, WrongDigestLeavesTheTargetAndRestartsIt) {
  // The digest has the right form but fits no file here, so the installer refuses its own source.
  EXPECT_EQ(w.install(std::string(64, 'a')), 0);
  EXPECT_EQ(digestOf(w.target()), w.oldDigest());
  // The refusal comes before the target is touched, so no backup has been made.
  EXPECT_FALSE(fs::exists(w.target().string() + ".previous"));
  EXPECT_TRUE(w.waitForRestarts(1));
  auto boxes = w.boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].title, "Обновление Korvestane");
  EXPECT_EQ(boxes[0].flags, 48u);
  EXPECT_EQ(boxes[0].text,
            "Обновление не установлено; прежняя версия перезапущена:\n"
            "SHA-256 файла обновления не совпадает с подтверждённым манифестом");
}

TEST_F(Installer, RefusesABadInstallPathAndStartsNothing) {
  // The first path lies in the right folder but has the wrong extension. The second is the
  // downloaded file itself spelled in capitals, which must not pass as a place to install to.
  for (std::string bad :
       {w.installDir().string() + "/Korvestane VPN.bin", upper(w.source().string())}) {
    SCOPED_TRACE(bad);
    (void)winsim::clearMessageBoxes();
    EXPECT_EQ(w.install(w.newDigest(), 0, {}, bad), 0);
    auto boxes = w.boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "Установка обновления отменена:\nнекорректный путь установки");
  }
  EXPECT_EQ(digestOf(w.target()), w.oldDigest());
  // Unlike a wrong digest, a bad path gives the installer nothing it may restart, so no client may
  // have written to the log.
  EXPECT_EQ(w.logCount("[gui]"), 0);
}

TEST_F(Installer, ATargetHeldWithoutDeleteSharingIsRetriedThenRestored) {
  auto wide = *base::toUtf16(w.target().string());
  // The holder lets others read and write but not delete. The installer can therefore still read
  // the target, while moving it away meets a sharing violation.
  win::uniqueHandle holder(win::CreateFileW(
      wide.c_str(), win::GENERIC_READ, win::FILE_SHARE_READ | win::FILE_SHARE_WRITE, nullptr,
      win::OPEN_EXISTING, win::FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(holder.ok());
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(w.install(w.newDigest()), 0);
  // There is no pause after the last of the 12 tries, so the least time is 11 x 250 = 2750 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 2750ms) << "12 tries, 250 ms apart";
  // The handle is given up only after the installer has ended, so every one of its tries met the
  // held file.
  holder.close();
  EXPECT_EQ(digestOf(w.target()), w.oldDigest());
  auto boxes = w.boxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_TRUE(boxes[0].text.starts_with(
      "Обновление не установлено; прежняя версия перезапущена:\nне удалось освободить исходный "
      "EXE: "))
      << boxes[0].text;
  EXPECT_TRUE(w.waitForRestarts(1));
}

// Killed at every file call it makes, the installer leaves the installed
// path holding the old or the new executable, whole, never neither; a fresh
// run then installs, leaving exactly what an uninterrupted run leaves.
TEST_F(Installer, KilledAtEveryFileCallTheInstalledPathStaysWhole) {
  // The trace lies outside the install folder, because the names in that folder are compared later
  // on.
  fs::path trace = w.installDir().parent_path() / "trace.txt";
  // This uninterrupted run supplies both the list of calls to crash at and the folder contents
  // that recovery has to reach.
  ASSERT_EQ(w.install(w.newDigest(), 0, {"TESSALINE_WINSIM_TRACE=" + trace.string()}), 0);
  ASSERT_TRUE(w.waitForRestarts(1));
  // The installer's own calls: the first process in the trace.
  std::vector<std::pair<std::string, int>> calls;
  std::string firstPid;
  {
    std::ifstream in(trace);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream ss(line);
      std::string call, n, pid;
      ss >> call >> n >> pid;
      // The restarted client writes to the same trace, so lines are kept only if they carry the
      // process id of the first line.
      if (firstPid.empty()) firstPid = pid;
      // The second field has two characters in front of its number, and substr(2) drops them. Call
      // name and number together name one crash point.
      if (pid == firstPid) calls.emplace_back(call, std::stoi(n.substr(2)));
    }
  }
  ASSERT_GE(calls.size(), 4u);
  const std::vector<std::string> cleanState = w.installFiles();
  // The traced run above has already logged one restart, so the count starts at 1.
  int restarts = 1;
  for (const auto& [call, n] : calls) {
    // Each call is tried with a kill just before it and just after it, so a list of 4 calls makes
    // 8 interrupted installs.
    for (const char* phase : {"before", "after"}) {
      SCOPED_TRACE(base::sprintf("%s:%d:%s", call, n, phase));
      // Back to the old installation.
      for (const auto& name : w.installFiles()) fs::remove(w.installDir() / name);
      fs::copy_file(buildExecutable(), w.target());
      auto key = ::testbed::testPublisherKey();
      ASSERT_TRUE(key.ok());
      // Signing the same build as 0.9.0 again has to give the very bytes made in the constructor,
      // because the digest is compared with oldDigest below.
      ASSERT_FALSE(::testbed::signFileInPlace(w.target(), *key, "0.9.0", "windows"));

      int code = w.install(w.newDigest(), 0,
                           {base::sprintf("TESSALINE_WINSIM_CRASH=%s:%d:%s", call, n, phase)});
      // A run that reaches its crash point gives 137. One that ends with 0 went through to the end
      // and restarted the client, so that report is awaited and counted before the next run adds
      // its own.
      EXPECT_TRUE(code == 128 + SIGKILL || code == 0) << code;
      if (code == 0) {
        ASSERT_TRUE(w.waitForRestarts(++restarts));
      }
      std::string now = digestOf(w.target());
      // Reading a missing file or half a file would give some other digest, so this covers both a
      // lost and a damaged executable.
      EXPECT_TRUE(now == w.oldDigest() || now == w.newDigest()) << "neither executable";

      // Recovery: the user runs the installer again.
      EXPECT_EQ(w.install(w.newDigest()), 0);
      ASSERT_TRUE(w.waitForRestarts(++restarts));
      EXPECT_EQ(digestOf(w.target()), w.newDigest());
      // The names must equal those of the uninterrupted run, so whatever the killed run left
      // behind has to be gone too.
      EXPECT_EQ(w.installFiles(), cleanState);
    }
  }
}

TEST(InstallerParts, SourceDigestAndRetries) {
  freshHostFolders host("tsl-installer-parts");
  fs::path file = host.root() / "a.exe";
  writeBytes(file, "release");
  std::string digest = base::sha256Hex(std::string("release"));
  std::string shouted = upper(digest);
  // Blanks and a tab around the digest and capitals within it do not matter.
  EXPECT_FALSE(verifyUpdateSource(file.string(), " " + shouted + "\t"));
  EXPECT_EQ(verifyUpdateSource(file.string(), "").message(),
            "не передана ожидаемая контрольная сумма обновления");
  EXPECT_EQ(verifyUpdateSource(file.string(), std::string(64, '0')).message(),
            "SHA-256 файла обновления не совпадает с подтверждённым манифестом");

  // The retries, with the operations and the pause in the slots.
  int calls = 0, pauses = 0;
  base::Error failWith;
  // The operations are shared by the whole process. They are saved here and put back at the end of
  // the test; the checks in between are EXPECTs, which do not leave early and skip that step.
  updaterFileOps saved = updaterOps();
  updaterOps().rename = [&](const std::string&, const std::string&) {
    ++calls;
    return failWith;
  };
  updaterOps().remove = [&](const std::string&) {
    ++calls;
    return failWith;
  };
  updaterOps().pause = [&](std::chrono::milliseconds d) {
    EXPECT_EQ(d, 250ms);
    ++pauses;
  };
  // Errors 32, 33 and 5 are tried 12 times with 11 pauses between them, and 33 is recognised even
  // inside a wrapped error. Error 2 is final: one call and no pause.
  struct row {
    base::Error err;
    int calls, pauses;
  } rows[] = {{base::winError(32), 12, 11},
              {base::wrap("held", base::winError(33)), 12, 11},
              {base::winError(5), 12, 11},
              {base::winError(2), 1, 0}};
  for (const auto& r : rows) {
    calls = pauses = 0;
    failWith = r.err;
    // After the last try the caller gets the operation's own error back, not a new one about
    // retries.
    EXPECT_EQ(renameWithSharingRetry("a", "b"), r.err);
    EXPECT_EQ(calls, r.calls);
    EXPECT_EQ(pauses, r.pauses);
  }
  calls = 0;
  failWith = base::winError(win::ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(removeWithSharingRetry("a"), failWith);
  EXPECT_EQ(calls, 1) << "a missing file ends the delete at once";
  updaterOps() = saved;
}

TEST(InstallerParts, SnapshotAndRestoreFromTheBackup) {
  freshHostFolders host("tsl-installer-restore");
  fs::path target = host.root() / "app.exe";
  writeBytes(target.string() + ".previous", "old");
  // Only the backup exists at this point, as after an install cut short, so the digest has to come
  // from the backup.
  auto snap = snapshotCanonicalExecutable(target.string());
  ASSERT_TRUE(snap.ok());
  EXPECT_EQ(*snap, base::sha256Hex(std::string("old")));
  auto restored = restoreCanonicalExecutable(target.string(), *snap);
  ASSERT_TRUE(restored.ok()) << restored.error().message();
  EXPECT_EQ(*restored, target.string());
  EXPECT_EQ(readBytes(target), "old");
  // Target and backup are judged by digest alone; an executable that exists but does not match is
  // not accepted as the earlier version.
  EXPECT_EQ(restoreCanonicalExecutable(target.string(), std::string(64, 'f')).error().message(),
            "ни один канонический EXE не совпал с контрольной суммой до обновления");
  EXPECT_EQ(restoreCanonicalExecutable(target.string(), "").error().message(),
            "отсутствует контрольная сумма прежней версии");
  // With the target deleted the snapshot finds no backup either, which shows that the restore
  // moved the backup into place and did not copy it.
  fs::remove(target);
  EXPECT_EQ(snapshotCanonicalExecutable(target.string()).error().message(),
            "текущий EXE и его резервная копия недоступны");
}

TEST(InstallerParts, WaitsOnlyForTheInstalledClient) {
  // A process id of 0 means that there is nobody to wait for.
  EXPECT_FALSE(waitForProcessExit(0, 10ms, "/nowhere"));
  auto child = testbed::ChildProcess::start({{"sleep", "30"}});
  ASSERT_TRUE(child.ok());
  // Its image is the test's own until its exec is done.
  fs::path self = fs::read_symlink("/proc/self/exe");
  fs::path link = "/proc/" + std::to_string(child->pid()) + "/exe";
  std::error_code ec;
  // Between fork and exec the child's link still points to this test, and reading it too early
  // would give the wrong image. The wait is bounded at 20,000 rounds of 1 ms, about 20 seconds.
  for (int i = 0; i < 20000 && fs::read_symlink(link, ec) == self; ++i) {
    std::this_thread::sleep_for(1ms);
  }
  std::string image = fs::read_symlink(link);
  ASSERT_NE(image, self.string());
  // The id names another program: the old client is gone, nothing to wait for.
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(waitForProcessExit(child->pid(), 30s, "/elsewhere/Korvestane VPN.exe"));
  // The limit passed in was 30 seconds, so returning within 10 shows that the differing image
  // ended the wait, not the timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  // With the matching image the wait is real: sleep runs for 30 seconds, so the 200 ms pass and
  // the replacement is refused.
  EXPECT_EQ(waitForProcessExit(child->pid(), 200ms, image).message(),
            "предыдущая версия не завершилась за 200ms; замена EXE не выполнена");
  child->stop();
  EXPECT_FALSE(waitForProcessExit(child->pid(), 30s, image))
      << "an ended process is not waited for";
  // Durations in such messages are written with their units, so a wait of 60 seconds would read as
  // 1m0s.
  EXPECT_EQ(base::durationString(60s), "1m0s");
}

}  // namespace
}  // namespace tessaline::testing
