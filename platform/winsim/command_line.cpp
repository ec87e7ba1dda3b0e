#include "platform/winsim/command_line.h"

#include <unistd.h>

#include <algorithm>

#include "base/utf16.h"
#include "platform/win/shellapi.h"
#include "platform/winsim/local_memory.h"

namespace winsim {
namespace {

bool blank(char16_t c) {
  return c == u' ' || c == u'\t';
}

}  // namespace

std::vector<std::u16string> splitCommandLine(std::u16string_view s, bool programFirst) {
  std::vector<std::u16string> args;
  size_t i = 0;
  if (programFirst) {
    std::u16string prog;
    if (i < s.size() && s[i] == u'"') {
      ++i;
      while (i < s.size() && s[i] != u'"') prog += s[i++];
      if (i < s.size()) ++i;
    } else {
      while (i < s.size() && !blank(s[i])) prog += s[i++];
    }
    args.push_back(std::move(prog));
  }
  for (;;) {
    while (i < s.size() && blank(s[i])) ++i;
    if (i >= s.size()) break;
    std::u16string arg;
    bool quoted = false;
    while (i < s.size() && (quoted || !blank(s[i]))) {
      if (s[i] == u'\\') {
        size_t n = 0;
        while (i < s.size() && s[i] == u'\\') ++n, ++i;
        if (i < s.size() && s[i] == u'"') {
          arg.append(n / 2, u'\\');
          if (n % 2 == 1) {
            arg += u'"';
            ++i;
          }
        } else {
          arg.append(n, u'\\');
        }
      } else if (s[i] == u'"') {
        if (quoted && i + 1 < s.size() && s[i + 1] == u'"') {
          arg += u'"';
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
      } else {
        arg += s[i++];
      }
    }
    args.push_back(std::move(arg));
  }
  return args;
}

}  // namespace winsim

namespace win {

LPWSTR* CommandLineToArgvW(LPCWSTR cmdLine, int* numArgs) {
  if (!numArgs) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::vector<std::u16string> args;
  if (!cmdLine || !*cmdLine) {
    // An empty line names the running program alone.
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    std::string self = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    args.push_back(base::toUtf16(self).valueOr(u""));
  } else {
    args = winsim::splitCommandLine(cmdLine, true);
  }
  // One block: the pointer array, then the strings.
  size_t bytes = (args.size() + 1) * sizeof(LPWSTR);
  for (const auto& a : args) bytes += (a.size() + 1) * sizeof(WCHAR);
  std::vector<char> block(bytes, 0);
  auto* base = static_cast<char*>(winsim::localAllocCopy(block.data(), block.size()));
  if (!base) {
    SetLastError(8);
    return nullptr;
  }
  auto** table = reinterpret_cast<LPWSTR*>(base);
  auto* text = reinterpret_cast<WCHAR*>(base + (args.size() + 1) * sizeof(LPWSTR));
  for (size_t k = 0; k < args.size(); ++k) {
    table[k] = text;
    std::copy(args[k].begin(), args[k].end(), text);
    text += args[k].size();
    *text++ = 0;
  }
  table[args.size()] = nullptr;
  *numArgs = static_cast<int>(args.size());
  return table;
}

}  // namespace win
