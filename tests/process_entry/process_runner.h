// Runs the real executable on a fresh simulated host for the entry tests.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/utf16.h"
#include "platform/win/securitybaseapi.h"
#include "platform/win/synchapi.h"
#include "testbed/topology/build_tree.h"
#include "testbed/topology/child_process.h"
#include "vpn/client/cmd/tessaline/ui/gui_instance_windows.h"

namespace tessaline::testing {

extern "C" char** environ;

// Sets a variable of this process for one scope.
class scopedEnv {
 public:
  scopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    setenv(name_.c_str(), value.c_str(), 1);
  }
  ~scopedEnv() {
    if (old_) {
      setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  scopedEnv(const scopedEnv&) = delete;
  scopedEnv& operator=(const scopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

class simulatedHost {
 public:
  simulatedHost() {
    char tmpl[] = "/tmp/tsl-entry-XXXXXX";
    root_ = mkdtemp(tmpl);
    std::filesystem::create_directories(root_ / "host");
    std::filesystem::create_directories(root_ / "Users/user/AppData/Roaming");
    env_["TESSALINE_WINSIM_DIR"] = (root_ / "host").string();
    env_["USERPROFILE"] = (root_ / "Users/user").string();
    env_["APPDATA"] = (root_ / "Users/user/AppData/Roaming").string();
    // The interactive client shows its window on no screen, and its lookups
    // of the external address stay on this machine.
    env_["QT_QPA_PLATFORM"] = "offscreen";
    env_["TESSALINE_EXTERNAL_IP_SERVICES"] = "http://127.0.0.1:9/";
  }
  ~simulatedHost() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  std::map<std::string, std::string>& env() { return env_; }
  std::filesystem::path logPath() const {
    return root_ / "Users/user/AppData/Roaming/Tessaline/diagnostic.log";
  }
  std::vector<std::string> logLines() const {
    std::ifstream in(logPath(), std::ios::binary);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(line);
    }
    return lines;
  }
  // The part of each line after the time stamp: "[role] message".
  std::vector<std::string> logEvents() const {
    std::vector<std::string> out;
    for (const auto& l : logLines()) {
      auto sp = l.find(' ');
      out.push_back(sp == std::string::npos ? l : l.substr(sp + 1));
    }
    return out;
  }

  pid_t start(const std::vector<std::string>& args, const std::string& stderrPath = "",
              const std::map<std::string, std::string>& extraEnv = {}) {
    std::vector<std::string> envStrings;
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      auto eq = kv.find('=');
      if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : env_) merged[k] = v;
    for (const auto& [k, v] : extraEnv) merged[k] = v;
    for (const auto& [k, v] : merged) envStrings.push_back(k + "=" + v);
    tessaline::testbed::ChildSpec spec;
    spec.argv = {tessaline::testbed::builtFile(TESSALINE_EXE)};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.env = envStrings;
    std::string errPath = stderrPath.empty() ? "/dev/null" : stderrPath;
    int errFd = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    spec.stderrFd = errFd;
    auto spawned = tessaline::testbed::spawnTiedChild(spec);
    if (errFd >= 0) ::close(errFd);
    pid_t pid = spawned ? *spawned : -1;
    return pid;
  }

  // Exit code, or -1 when it did not end within the limit (it is then killed).
  static int wait(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      pid_t r = waitpid(pid, &status, WNOHANG);
      if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      if (std::chrono::steady_clock::now() >= deadline) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  int run(const std::vector<std::string>& args, std::string* err = nullptr) {
    std::string errPath = (root_ / "stderr.txt").string();
    int code = wait(start(args, errPath));
    if (err) {
      std::ifstream in(errPath);
      std::stringstream ss;
      ss << in.rdbuf();
      *err = ss.str();
    }
    return code;
  }

  // Waits until some log event contains text (the log is the client's only
  // observable on this host).
  bool waitForEvent(const std::string& text, int count = 1,
                    std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int seen = 0;
      for (const auto& e : logEvents())
        if (e.find(text) != std::string::npos) ++seen;
      if (seen >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Waits until the interactive client of a logon session holds the
  // instance: it creates the activation event only after taking the mutex.
  bool waitForPrimary(win::DWORD session = 1,
                      std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    auto name = base::toUtf16(instanceObjectName(kGUIActivationEventName, instanceSuffix()));
    if (!name.ok()) return false;
    // Looks from this process as if it ran on that host in that session.
    scopedEnv dir("TESSALINE_WINSIM_DIR", env_.at("TESSALINE_WINSIM_DIR"));
    scopedEnv inSession("TESSALINE_WINSIM_SESSION", std::to_string(session));
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      win::HANDLE h = win::OpenEventW(win::SYNCHRONIZE, win::FALSE, name->c_str());
      if (h) {
        win::CloseHandle(h);
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path appFolder() const { return root_ / "Users/user/AppData/Roaming/Tessaline"; }

 private:
  std::filesystem::path root_;
  std::map<std::string, std::string> env_;
};

}  // namespace tessaline::testing
