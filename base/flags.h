// Command-line flags with Go's single-dash rules: "-name value", "-name=value",
// a double dash accepted for either; parsing stops at the first argument that
// is not a flag, and at "--".
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

class FlagSet {
 public:
  enum class Outcome { ok, help, error };

  explicit FlagSet(std::string programName) : program_(std::move(programName)) {}

  // The pointers must outlive parse().
  void addString(std::string name, std::string* value, std::string usage);
  void addInt64(std::string name, int64_t* value, std::string usage);
  void addUint64(std::string name, uint64_t* value, std::string usage);

  // On error the message (Go's wording) is in errorText(); the caller prints
  // it with usage() and exits with code 2. help: -h or -help was given.
  Outcome parse(const std::vector<std::string>& args);
  const std::string& errorText() const { return error_; }
  const std::vector<std::string>& rest() const { return rest_; }
  std::string usage() const;

 private:
  enum class Kind { text, int64, uint64 };
  struct Flag {
    Kind kind;
    void* value;
    std::string usage;
  };
  Error set(const std::string& name, const std::string& text);

  std::string program_;
  std::map<std::string, Flag> flags_;
  std::vector<std::string> rest_;
  std::string error_;
};

}  // namespace base
