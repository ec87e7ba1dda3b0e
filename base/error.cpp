#include "base/error.h"

#include <map>

namespace base {
namespace {

class TextNode final : public ErrorNode {
 public:
  explicit TextNode(std::string msg) : msg_(std::move(msg)) {}
  std::string message() const override { return msg_; }

 private:
  std::string msg_;
};

class WrapNode final : public ErrorNode {
 public:
  WrapNode(std::string msg, std::vector<Error> causes)
      : msg_(std::move(msg)), causes_(std::move(causes)) {}
  std::string message() const override { return msg_; }
  std::vector<Error> causes() const override { return causes_; }

 private:
  std::string msg_;
  std::vector<Error> causes_;
};

class JoinNode final : public ErrorNode {
 public:
  explicit JoinNode(std::vector<Error> members) : members_(std::move(members)) {}
  std::string message() const override {
    std::string out;
    for (size_t i = 0; i < members_.size(); ++i) {
      if (i) out += '\n';
      out += members_[i].message();
    }
    return out;
  }
  std::vector<Error> causes() const override { return members_; }

 private:
  std::vector<Error> members_;
};

class WinNode final : public ErrorNode {
 public:
  explicit WinNode(uint32_t code) : code_(code) {}
  std::string message() const override { return winErrorText(code_); }
  std::optional<uint32_t> winCode() const override { return code_; }

 private:
  uint32_t code_;
};

}  // namespace

std::vector<Error> ErrorNode::causes() const { return {}; }

Error newError(std::string message) {
  return Error(std::make_shared<TextNode>(std::move(message)));
}

Error wrap(std::string_view prefix, const Error& cause) {
  if (!cause) return newError(std::string(prefix));
  std::string msg(prefix);
  msg += ": ";
  msg += cause.message();
  return Error(std::make_shared<WrapNode>(std::move(msg), std::vector<Error>{cause}));
}

Error withCauses(std::string message, std::vector<Error> causes) {
  std::vector<Error> kept;
  for (auto& c : causes)
    if (c) kept.push_back(std::move(c));
  return Error(std::make_shared<WrapNode>(std::move(message), std::move(kept)));
}

Error join(const std::vector<Error>& errs) {
  std::vector<Error> kept;
  for (const auto& e : errs)
    if (e) kept.push_back(e);
  if (kept.empty()) return Error();
  return Error(std::make_shared<JoinNode>(std::move(kept)));
}

Error winError(uint32_t code) { return Error(std::make_shared<WinNode>(code)); }

std::optional<uint32_t> winErrorCode(const Error& err) {
  if (!err) return std::nullopt;
  if (auto c = err.node()->winCode()) return c;
  for (const Error& cause : err.node()->causes()) {
    if (auto c = winErrorCode(cause)) return c;
  }
  return std::nullopt;
}

std::string winErrorText(uint32_t code) {
  // Never destroyed: a background thread still naming an error while the
  // process exits must not read a map that its exit already freed.
  static const std::map<uint32_t, std::string>& texts = *new std::map<uint32_t, std::string>{
      {0, "The operation completed successfully."},
      {2, "The system cannot find the file specified."},
      {3, "The system cannot find the path specified."},
      {4, "The system cannot open the file."},
      {5, "Access is denied."},
      {6, "The handle is invalid."},
      {32, "The process cannot access the file because it is being used by another process."},
      {33,
       "The process cannot access the file because another process has locked a portion of "
       "the file."},
      {80, "The file exists."},
      {87, "The parameter is incorrect."},
      {109, "The pipe has been ended."},
      {122, "The data area passed to a system call is too small."},
      {127, "The specified procedure could not be found."},
      {183, "Cannot create a file when that file already exists."},
      {231, "All pipe instances are busy."},
      {232, "The pipe is being closed."},
      {233, "No process is on the other end of the pipe."},
      {234, "More data is available."},
      {258, "The wait operation timed out."},
      {259, "No more data is available."},
      {535, "Pipe connected."},
      {536, "Waiting for a process to open the other end of the pipe."},
      {995,
       "The I/O operation has been aborted because of either a thread exit or an application "
       "request."},
      {996, "Overlapped I/O event is not in a signaled state."},
      {997, "Overlapped I/O operation is in progress."},
      {1168, "Element not found."},
      {1223, "The operation was canceled by the user."},
      {1231,
       "The network location cannot be reached. For information about network "
       "troubleshooting, see Windows Help."},
      {1450, "Insufficient system resources exist to complete the requested service."},
      {1460, "This operation returned because the timeout period expired."},
      {5010, "The object already exists."},
      {13, "The data is invalid."},
      {1314, "A required privilege is not held by the client."},
      {10035, "A non-blocking socket operation could not be completed immediately."},
      {10048,
       "Only one usage of each socket address (protocol/network address/port) is normally "
       "permitted."},
      {10049, "The requested address is not valid in its context."},
      {10051, "A socket operation was attempted to an unreachable network."},
      {10053, "An established connection was aborted by the software in your host machine."},
      {10054, "An existing connection was forcibly closed by the remote host."},
      {10060,
       "A connection attempt failed because the connected party did not properly respond "
       "after a period of time, or established connection failed because connected host "
       "has failed to respond."},
      {10061, "No connection could be made because the target machine actively refused it."},
      {10065, "A socket operation was attempted to an unreachable host."},
      {10093, "Either the application has not called WSAStartup, or WSAStartup failed."},
      {11001, "No such host is known."},
      {11002,
       "This is usually a temporary error during hostname resolution and means that the "
       "local server did not receive a response from an authoritative server."},
  };
  auto it = texts.find(code);
  if (it != texts.end()) return it->second;
  return "winapi error #" + std::to_string(code);
}

bool is(const Error& err, const Error& target) {
  if (!err || !target) return err == target;
  if (err == target) return true;
  auto targetCode = target.node()->winCode();
  if (targetCode && err.node()->winCode() == targetCode) return true;
  for (const Error& cause : err.node()->causes()) {
    if (is(cause, target)) return true;
  }
  return false;
}

std::vector<Error> causesOf(const Error& err) {
  if (!err) return {};
  return err.node()->causes();
}

const Error& errCanceled() {
  static const Error e = newError("context canceled");
  return e;
}

const Error& errDeadlineExceeded() {
  static const Error e = newError("context deadline exceeded");
  return e;
}

}  // namespace base
