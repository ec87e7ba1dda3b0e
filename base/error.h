// Error values: a message, an optional chain of causes, and identity.
//
// An Error is a shared handle to an immutable node. Two Errors are the same
// error when they share the node, so distinguished errors are plain globals
// made once with newError() and found again through any wrapping with is().
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base {

class Error;

class ErrorNode {
 public:
  virtual ~ErrorNode() = default;
  virtual std::string message() const = 0;
  // Direct causes: one for a wrapped error, several for a joined one.
  virtual std::vector<Error> causes() const;
  // Windows error code carried by this node itself, if any.
  virtual std::optional<uint32_t> winCode() const { return std::nullopt; }
};

class Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorNode> node) : node_(std::move(node)) {}

  explicit operator bool() const { return node_ != nullptr; }
  bool isNil() const { return node_ == nullptr; }
  // The text of the error; empty for no error.
  std::string message() const { return node_ ? node_->message() : std::string(); }
  const ErrorNode* node() const { return node_.get(); }

  // Identity, not text.
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  std::shared_ptr<const ErrorNode> node_;
};

// A fresh error with its own identity (Go's errors.New).
Error newError(std::string message);

// "prefix: cause" keeping cause findable. A nil cause gives the prefix alone.
Error wrap(std::string_view prefix, const Error& cause);

// An error with the given text whose causes are kept for is()/as().
Error withCauses(std::string message, std::vector<Error> causes);

// Joined error: members' texts separated by a line feed; nil members are
// left out and an all-nil join is nil.
Error join(const std::vector<Error>& errs);
template <class... E>
Error join(const Error& first, const E&... rest) {
  return join(std::vector<Error>{first, rest...});
}

// A Windows error code as a value. Two such errors with the same code match
// under is(), as Windows error numbers compare by value.
Error winError(uint32_t code);
// The first Windows error code found in the chain.
std::optional<uint32_t> winErrorCode(const Error& err);
// The system's text for a Windows error code.
std::string winErrorText(uint32_t code);

// True when target is err or any of its causes, depth first.
bool is(const Error& err, const Error& target);

// First node of type T in the chain.
template <class T>
const T* as(const Error& err);

// Direct causes of err (empty for a leaf or no error).
std::vector<Error> causesOf(const Error& err);

// Common distinguished errors.
const Error& errCanceled();          // "context canceled"
const Error& errDeadlineExceeded();  // "context deadline exceeded"

// A value or an error. Go returns both; here the error decides.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err) : err_(std::move(err)) {}    // NOLINT: implicit by design
  Result(T value, Error err) : value_(std::move(value)), err_(std::move(err)) {}

  bool ok() const { return err_.isNil(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return err_; }

  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }
  bool hasValue() const { return value_.has_value(); }
  T valueOr(T fallback) const { return value_ ? *value_ : std::move(fallback); }

 private:
  std::optional<T> value_;
  Error err_;
};

template <class T>
const T* as(const Error& err) {
  if (!err) return nullptr;
  if (auto* p = dynamic_cast<const T*>(err.node())) return p;
  for (const Error& c : err.node()->causes()) {
    if (auto* p = as<T>(c)) return p;
  }
  return nullptr;
}

}  // namespace base
