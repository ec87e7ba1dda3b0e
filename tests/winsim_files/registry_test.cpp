#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/win/winreg.h"
#include "platform/winsim/process_identity.h"
#include "platform/winsim/registry_admin.h"
#include "testbed/topology/child_process.h"
#include "tests/winsim_files/host_fixture.h"

namespace winsim_files_test {
namespace {

using namespace win;

std::vector<uint8_t> bytesOf(std::u16string_view s, bool terminate = true) {
  std::vector<uint8_t> out;
  for (char16_t c : s) {
    out.push_back(static_cast<uint8_t>(c));
    out.push_back(static_cast<uint8_t>(c >> 8));
  }
  if (terminate) out.insert(out.end(), {0, 0});
  return out;
}

class RegistryTest : public HostTest {
 protected:
  HKEY create(HKEY root, const char16_t* path, REGSAM sam = KEY_READ | KEY_WRITE) {
    HKEY key = nullptr;
    DWORD disposition = 0;
    EXPECT_EQ(RegCreateKeyExW(root, path, 0, nullptr, 0, sam, nullptr, &key, &disposition),
              ERROR_SUCCESS);
    return key;
  }
  void elevate() {
    winsim::ProcessMarks marks;
    marks.elevated = true;
    ASSERT_FALSE(winsim::recordProcessMarks(winsim::currentProcessRef(), marks));
  }
};

TEST_F(RegistryTest, ValuesOfEachTypeRoundTripWithTheSizeProtocol) {
  struct Case {
    const char16_t* name;
    DWORD type;
    std::vector<uint8_t> data;
  };
  const Case cases[] = {
      {u"Text", REG_SZ, bytesOf(u"\"C:\\Program Files\\Tessaline\\t.exe\"")},
      {u"Expand", REG_EXPAND_SZ, bytesOf(u"%TEMP%\\x")},
      {u"Multi", REG_MULTI_SZ,
       [] {
         auto a = bytesOf(u"one");
         auto b = bytesOf(u"два");
         a.insert(a.end(), b.begin(), b.end());
         a.insert(a.end(), {0, 0});
         return a;
       }()},
      {u"Dword", REG_DWORD, {0x78, 0x56, 0x34, 0x12}},
      {u"Qword", REG_QWORD, {1, 2, 3, 4, 5, 6, 7, 8}},
      {u"Binary", REG_BINARY, {0, 0xFF, 0x10}},
      {u"Empty", REG_BINARY, {}},
  };
  HKEY key = create(HKEY_CURRENT_USER, u"Software\\Tessaline");
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    ASSERT_EQ(
        RegSetValueExW(key, c.name, 0, c.type, c.data.data(), static_cast<DWORD>(c.data.size())),
        ERROR_SUCCESS);
    DWORD type = 0, size = 0;
    // Size first, with no buffer.
    ASSERT_EQ(RegQueryValueExW(key, c.name, nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(size, c.data.size());
    if (!c.data.empty()) {
      // One byte short: ERROR_MORE_DATA with the size needed.
      std::vector<uint8_t> small(c.data.size() - 1);
      DWORD smallSize = static_cast<DWORD>(small.size());
      EXPECT_EQ(RegQueryValueExW(key, c.name, nullptr, &type, small.data(), &smallSize),
                static_cast<LSTATUS>(ERROR_MORE_DATA));
      EXPECT_EQ(smallSize, c.data.size());
    }
    std::vector<uint8_t> buf(c.data.size() + 8, 0xAA);
    size = static_cast<DWORD>(buf.size());
    ASSERT_EQ(RegQueryValueExW(key, c.name, nullptr, &type, buf.data(), &size), ERROR_SUCCESS);
    buf.resize(size);
    EXPECT_EQ(buf, c.data);
  }
  // Setting a value again replaces type and data.
  DWORD seven = 7;
  ASSERT_EQ(RegSetValueExW(key, u"Text", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&seven), 4),
            ERROR_SUCCESS);
  DWORD type = 0, got = 0, size = 4;
  ASSERT_EQ(RegQueryValueExW(key, u"Text", nullptr, &type, reinterpret_cast<BYTE*>(&got), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(type, REG_DWORD);
  EXPECT_EQ(got, 7u);
  EXPECT_EQ(RegQueryValueExW(key, u"Missing", nullptr, &type, nullptr, &size),
            static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(key), static_cast<LSTATUS>(ERROR_INVALID_HANDLE));
}

TEST_F(RegistryTest, KeyAndValueNamesCompareWithoutCase) {
  HKEY key = create(HKEY_CURRENT_USER, u"Software\\Microsoft\\Windows\\CurrentVersion\\Run");
  auto data = bytesOf(u"x");
  ASSERT_EQ(RegSetValueExW(key, u"Tessaline", 0, REG_SZ, data.data(), 4), ERROR_SUCCESS);
  RegCloseKey(key);

  HKEY again = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"SOFTWARE\\microsoft\\WINDOWS\\currentversion\\rUN",
                          0, KEY_QUERY_VALUE, &again),
            ERROR_SUCCESS);
  DWORD size = 0;
  EXPECT_EQ(RegQueryValueExW(again, u"TESSALINE", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 4u);
  RegCloseKey(again);

  // Creating under another case opens the same key, and names keep the case first given.
  HKEY same = nullptr;
  DWORD disposition = 0;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"software\\MICROSOFT", 0, nullptr, 0, KEY_READ,
                            nullptr, &same, &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
  WCHAR name[64];
  DWORD length = 64;
  ASSERT_EQ(RegEnumKeyExW(same, 0, name, &length, nullptr, nullptr, nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(name, length), u"Windows");
  RegCloseKey(same);
  // Cyrillic names fold too.
  HKEY cyr = create(HKEY_CURRENT_USER, u"Software\\Настройки");
  RegCloseKey(cyr);
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"software\\НАСТРОЙКИ", 0, KEY_READ, &cyr),
            ERROR_SUCCESS);
  RegCloseKey(cyr);
}

TEST_F(RegistryTest, EnumerationOrderEndAndShortBuffers) {
  HKEY key = create(HKEY_CURRENT_USER, u"Software\\Enum");
  for (const char16_t* sub : {u"beta", u"Alpha", u"gamma"}) RegCloseKey(create(key, sub));
  DWORD one = 1;
  for (const char16_t* v : {u"zulu", u"Yankee", u"xray"}) {
    ASSERT_EQ(RegSetValueExW(key, v, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4),
              ERROR_SUCCESS);
  }
  std::vector<std::u16string> keys;
  for (DWORD i = 0;; ++i) {
    WCHAR name[32];
    DWORD length = 32;
    LSTATUS s = RegEnumKeyExW(key, i, name, &length, nullptr, nullptr, nullptr, nullptr);
    if (s == static_cast<LSTATUS>(ERROR_NO_MORE_ITEMS)) break;
    ASSERT_EQ(s, ERROR_SUCCESS);
    keys.emplace_back(name, length);
  }
  EXPECT_EQ(keys, (std::vector<std::u16string>{u"Alpha", u"beta", u"gamma"}));

  std::vector<std::u16string> values;
  for (DWORD i = 0;; ++i) {
    WCHAR name[32];
    DWORD length = 32, type = 0, data = 0, size = 4;
    LSTATUS s =
        RegEnumValueW(key, i, name, &length, nullptr, &type, reinterpret_cast<BYTE*>(&data), &size);
    if (s == static_cast<LSTATUS>(ERROR_NO_MORE_ITEMS)) break;
    ASSERT_EQ(s, ERROR_SUCCESS);
    EXPECT_EQ(type, REG_DWORD);
    EXPECT_EQ(data, 1u);
    values.emplace_back(name, length);
  }
  EXPECT_EQ(values, (std::vector<std::u16string>{u"zulu", u"Yankee", u"xray"}));

  WCHAR tiny[4];
  DWORD length = 4;  // "Alpha" needs 6 with its NUL
  EXPECT_EQ(RegEnumKeyExW(key, 0, tiny, &length, nullptr, nullptr, nullptr, nullptr),
            static_cast<LSTATUS>(ERROR_MORE_DATA));
  length = 4;
  DWORD size = 0;
  EXPECT_EQ(RegEnumValueW(key, 0, tiny, &length, nullptr, nullptr, nullptr, &size),
            static_cast<LSTATUS>(ERROR_MORE_DATA));
  RegCloseKey(key);
}

TEST_F(RegistryTest, DeletingValuesKeysAndTrees) {
  HKEY key = create(HKEY_CURRENT_USER, u"Software\\Del");
  RegCloseKey(create(key, u"child\\grandchild"));
  DWORD one = 1;
  ASSERT_EQ(RegSetValueExW(key, u"v", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4),
            ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValueW(key, u"V"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValueW(key, u"v"), static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND));

  // A key with subkeys goes only as a tree.
  EXPECT_EQ(RegDeleteKeyW(key, u"child"), static_cast<LSTATUS>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(RegDeleteKeyW(key, u"CHILD\\grandchild"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteKeyW(key, u"child\\grandchild"), static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(RegDeleteKeyW(key, u"nope\\deeper"), static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND));
  RegCloseKey(create(key, u"child\\grandchild\\leaf"));

  HKEY held = nullptr;
  ASSERT_EQ(RegOpenKeyExW(key, u"child\\grandchild", 0, KEY_READ, &held), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteTreeW(key, u"child"), ERROR_SUCCESS);
  EXPECT_FALSE(
      winsim::registryKeyExists(winsim::RegistryHive::currentUser, "Software\\Del\\child"));
  EXPECT_TRUE(winsim::registryKeyExists(winsim::RegistryHive::currentUser, "Software\\Del"));
  // A handle outlives its key but reports it gone.
  DWORD size = 0;
  EXPECT_EQ(RegQueryValueExW(held, u"x", nullptr, nullptr, nullptr, &size),
            static_cast<LSTATUS>(ERROR_KEY_DELETED));
  RegCloseKey(held);
  EXPECT_EQ(RegDeleteTreeW(key, u"child"), static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND));
  RegCloseKey(key);
}

TEST_F(RegistryTest, HandleAccessIsChecked) {
  RegCloseKey(create(HKEY_CURRENT_USER, u"Software\\Acc"));
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Acc", 0, KEY_QUERY_VALUE, &key),
            ERROR_SUCCESS);
  DWORD one = 1;
  EXPECT_EQ(RegSetValueExW(key, u"v", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4),
            static_cast<LSTATUS>(ERROR_ACCESS_DENIED));
  WCHAR name[8];
  DWORD length = 8;
  EXPECT_EQ(RegEnumKeyExW(key, 0, name, &length, nullptr, nullptr, nullptr, nullptr),
            static_cast<LSTATUS>(ERROR_ACCESS_DENIED));
  RegCloseKey(key);
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Acc", 0, KEY_SET_VALUE, &key),
            ERROR_SUCCESS);
  DWORD size = 0;
  EXPECT_EQ(RegQueryValueExW(key, u"v", nullptr, nullptr, nullptr, &size),
            static_cast<LSTATUS>(ERROR_ACCESS_DENIED));
  RegCloseKey(key);
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Missing", 0, KEY_READ, &key),
            static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND));
}

TEST_F(RegistryTest, MachineHiveIsReadableByAllAndWritableOnlyElevated) {
  const std::string path =
      "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\"
      "{6B29FC40-CA47-1067-B31D-00DD010662DA}";
  ASSERT_FALSE(winsim::seedRegistryString(winsim::RegistryHive::localMachine, path, "NameServer",
                                          " 10.0.0.1,10.0.0.2 "));
  std::u16string wpath = wide(path);
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, wpath.c_str(), 0, KEY_QUERY_VALUE, &key),
            ERROR_SUCCESS);
  WCHAR text[64];
  DWORD size = sizeof text, type = 0;
  ASSERT_EQ(
      RegQueryValueExW(key, u"NameServer", nullptr, &type, reinterpret_cast<BYTE*>(text), &size),
      ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(std::u16string(text), u" 10.0.0.1,10.0.0.2 ");
  RegCloseKey(key);

  struct Attempt {
    const char* name;
    std::function<LSTATUS()> call;
  };
  DWORD one = 1;
  const Attempt attempts[] = {
      {"open for writing",
       [&] {
         HKEY k = nullptr;
         LSTATUS s = RegOpenKeyExW(HKEY_LOCAL_MACHINE, wpath.c_str(), 0, KEY_SET_VALUE, &k);
         if (k) RegCloseKey(k);
         return s;
       }},
      {"create a key",
       [&] {
         HKEY k = nullptr;
         LSTATUS s = RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Tessaline", 0, nullptr, 0,
                                     KEY_READ, nullptr, &k, nullptr);
         if (k) RegCloseKey(k);
         return s;
       }},
      {"set a value",
       [&] {
         return RegSetValueExW(HKEY_LOCAL_MACHINE, u"v", 0, REG_DWORD,
                               reinterpret_cast<const BYTE*>(&one), 4);
       }},
      {"delete a tree", [&] { return RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"SYSTEM"); }},
  };
  for (const auto& a : attempts) {
    SCOPED_TRACE(a.name);
    EXPECT_EQ(a.call(), static_cast<LSTATUS>(ERROR_ACCESS_DENIED));
  }
  EXPECT_TRUE(winsim::registryKeyExists(winsim::RegistryHive::localMachine, path));
  EXPECT_FALSE(
      winsim::registryKeyExists(winsim::RegistryHive::localMachine, "SOFTWARE\\Tessaline"));

  elevate();
  for (const auto& a : attempts) {
    SCOPED_TRACE(a.name);
    EXPECT_EQ(a.call(), ERROR_SUCCESS);
  }
  EXPECT_FALSE(winsim::registryKeyExists(winsim::RegistryHive::localMachine, path));
}

TEST_F(RegistryTest, CurrentUserIsPerUserAndSharedBetweenProcesses) {
  pid_t child = tessaline::testbed::forkTied();
  ASSERT_GE(child, 0);
  if (child == 0) {
    HKEY k = nullptr;
    DWORD v = 42;
    bool ok = RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Shared", 0, nullptr, 0, KEY_WRITE,
                              nullptr, &k, nullptr) == ERROR_SUCCESS &&
              RegSetValueExW(k, u"answer", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4) ==
                  ERROR_SUCCESS;
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_EQ(status, 0);
  auto got =
      winsim::readRegistryValue(winsim::RegistryHive::currentUser, "software\\shared", "ANSWER");
  ASSERT_TRUE(got.ok());
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->type, REG_DWORD);
  EXPECT_EQ((*got)->data, (std::vector<uint8_t>{42, 0, 0, 0}));

  ::setenv("TESSALINE_WINSIM_USER", "other", 1);
  HKEY k = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Shared", 0, KEY_READ, &k),
            static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND));
  // User names compare without case, as Windows accounts do.
  ::setenv("TESSALINE_WINSIM_USER", "USER", 1);
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Shared", 0, KEY_READ, &k), ERROR_SUCCESS);
  RegCloseKey(k);
}

TEST_F(RegistryTest, GetValueFiltersTypesTerminatesAndExpands) {
  ::setenv("WINSIM_FILES_TEST_DIR", "/opt/x", 1);
  HKEY key = create(HKEY_CURRENT_USER, u"Software\\Get");
  auto unterminated = bytesOf(u"plain", false);
  ASSERT_EQ(RegSetValueExW(key, u"s", 0, REG_SZ, unterminated.data(),
                           static_cast<DWORD>(unterminated.size())),
            ERROR_SUCCESS);
  auto expand = bytesOf(u"%WINSIM_FILES_TEST_DIR%\\bin;%NOT_SET_ANYWHERE%");
  ASSERT_EQ(
      RegSetValueExW(key, u"e", 0, REG_EXPAND_SZ, expand.data(), static_cast<DWORD>(expand.size())),
      ERROR_SUCCESS);
  RegCloseKey(key);

  WCHAR buf[128];
  DWORD size = sizeof buf, type = 0;
  ASSERT_EQ(
      RegGetValueW(HKEY_CURRENT_USER, u"Software\\Get", u"s", RRF_RT_REG_SZ, &type, buf, &size),
      ERROR_SUCCESS);
  EXPECT_EQ(size, 12u);  // the NUL the stored data lacked
  EXPECT_EQ(std::u16string(buf), u"plain");
  size = sizeof buf;
  ASSERT_EQ(
      RegGetValueW(HKEY_CURRENT_USER, u"Software\\Get", u"e", RRF_RT_REG_SZ, &type, buf, &size),
      ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(std::u16string(buf), u"/opt/x\\bin;%NOT_SET_ANYWHERE%");
  size = sizeof buf;
  ASSERT_EQ(RegGetValueW(HKEY_CURRENT_USER, u"Software\\Get", u"e",
                         RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, &type, buf, &size),
            ERROR_SUCCESS);
  EXPECT_EQ(type, REG_EXPAND_SZ);
  size = sizeof buf;
  EXPECT_EQ(
      RegGetValueW(HKEY_CURRENT_USER, u"Software\\Get", u"s", RRF_RT_REG_DWORD, &type, buf, &size),
      static_cast<LSTATUS>(ERROR_UNSUPPORTED_TYPE));
  size = sizeof buf;
  EXPECT_EQ(RegGetValueW(HKEY_CURRENT_USER, u"Software\\Nope", u"s", RRF_RT_ANY, &type, buf, &size),
            static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND));
}

}  // namespace
}  // namespace winsim_files_test
