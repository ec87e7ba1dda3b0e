#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/win/dpapi.h"
#include "platform/win/winbase_memory.h"
#include "tests/winsim_files/host_fixture.h"

namespace winsim_files_test {
namespace {

using namespace win;
using Bytes = std::vector<uint8_t>;

// Protect or unprotect; the output is copied and its block freed as callers do.
bool run(bool protect, const Bytes& in, Bytes& out, DWORD& error, const Bytes* entropy = nullptr) {
  DATA_BLOB input{static_cast<DWORD>(in.size()),
                  in.empty() ? nullptr : const_cast<BYTE*>(in.data())};
  DATA_BLOB ent{};
  if (entropy) ent = {static_cast<DWORD>(entropy->size()), const_cast<BYTE*>(entropy->data())};
  DATA_BLOB output{};
  BOOL ok = protect ? CryptProtectData(&input, nullptr, entropy ? &ent : nullptr, nullptr, nullptr,
                                       CRYPTPROTECT_UI_FORBIDDEN, &output)
                    : CryptUnprotectData(&input, nullptr, entropy ? &ent : nullptr, nullptr,
                                         nullptr, 0, &output);
  error = ok ? 0 : GetLastError();
  out.assign(output.pbData, output.pbData + output.cbData);
  if (output.pbData) {
    EXPECT_EQ(LocalFree(output.pbData), nullptr);
  }
  return ok;
}

Bytes sealed(const Bytes& in, const Bytes* entropy = nullptr) {
  Bytes out;
  DWORD error = 0;
  EXPECT_TRUE(run(true, in, out, error, entropy)) << error;
  return out;
}

DWORD unsealError(const Bytes& blob, const Bytes* entropy = nullptr) {
  Bytes out;
  DWORD error = 0;
  run(false, blob, out, error, entropy);
  return error;
}

Bytes text(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

using DpapiTest = HostTest;

TEST_F(DpapiTest, RoundTripsWithoutShowingTheInput) {
  const Bytes inputs[] = {
      {}, text("k"), text("device key base64 text, 44 chars long......"), Bytes(4096, 0x41)};
  for (const auto& in : inputs) {
    SCOPED_TRACE(in.size());
    Bytes blob = sealed(in);
    EXPECT_NE(blob, in);
    if (in.size() >= 8) {
      EXPECT_EQ(std::search(blob.begin(), blob.end(), in.begin(), in.end()), blob.end());
    }
    Bytes back;
    DWORD error = 0;
    ASSERT_TRUE(run(false, blob, back, error)) << error;
    EXPECT_EQ(back, in);
    // The same input never seals to the same bytes twice.
    EXPECT_NE(sealed(in), blob);
  }
  // The user's key is the user's alone.
  auto key = host_ / "users" / "user" / "dpapi-master.key";
  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
}

TEST_F(DpapiTest, EveryChangedOrMissingByteFails) {
  Bytes blob = sealed(text("installation id 0123456789abcdef"));
  for (size_t i = 0; i < blob.size(); ++i) {
    for (uint8_t bit : {uint8_t{0x01}, uint8_t{0x80}}) {
      Bytes bad = blob;
      bad[i] ^= bit;
      EXPECT_EQ(unsealError(bad), ERROR_INVALID_DATA) << "byte " << i;
    }
  }
  for (size_t cut : {size_t{1}, size_t{16}, blob.size() - 1, blob.size()}) {
    EXPECT_EQ(unsealError(Bytes(blob.begin(), blob.end() - static_cast<long>(cut))),
              ERROR_INVALID_DATA)
        << "cut " << cut;
  }
  Bytes longer = blob;
  longer.push_back(0);
  EXPECT_EQ(unsealError(longer), ERROR_INVALID_DATA);
  EXPECT_EQ(unsealError(blob), 0u);
}

TEST_F(DpapiTest, AnotherUserOrHostCannotOpen) {
  Bytes secret = text("remembered login {\"password\":\"hunter2\"}");
  Bytes blob = sealed(secret);
  auto ownKey = host_ / "users" / "user" / "dpapi-master.key";

  ::setenv("TESSALINE_WINSIM_USER", "mallory", 1);
  EXPECT_EQ(unsealError(blob), ERROR_INVALID_DATA) << "another user, no key of their own";
  sealed(text("mallory's own"));  // now mallory has a key of her own
  EXPECT_EQ(unsealError(blob), ERROR_INVALID_DATA) << "another user's key";
  // Even holding a copy of the victim's key file, the SID binding refuses.
  std::filesystem::copy_file(ownKey, host_ / "users" / "mallory" / "dpapi-master.key",
                             std::filesystem::copy_options::overwrite_existing);
  EXPECT_EQ(unsealError(blob), ERROR_INVALID_DATA) << "another user holding the key";
  ::setenv("TESSALINE_WINSIM_USER", "user", 1);
  EXPECT_EQ(unsealError(blob), 0u);

  // Another host: a new folder, then the same user's key copied there.
  auto other = dir_.parent_path() / "other-host";
  ::setenv("TESSALINE_WINSIM_DIR", other.c_str(), 1);
  EXPECT_EQ(unsealError(blob), ERROR_INVALID_DATA) << "another host";
  std::filesystem::create_directories(other / "users" / "user");
  std::filesystem::copy_file(ownKey, other / "users" / "user" / "dpapi-master.key");
  EXPECT_EQ(unsealError(blob), ERROR_INVALID_DATA) << "another host holding the key";
}

TEST_F(DpapiTest, EntropyMustMatch) {
  Bytes entropy = text("salt"), wrong = text("SALT");
  Bytes blob = sealed(text("payload with entropy"), &entropy);
  EXPECT_EQ(unsealError(blob), ERROR_INVALID_DATA);
  EXPECT_EQ(unsealError(blob, &wrong), ERROR_INVALID_DATA);
  EXPECT_EQ(unsealError(blob, &entropy), 0u);
  Bytes plain = sealed(text("payload without"));
  EXPECT_EQ(unsealError(plain, &entropy), ERROR_INVALID_DATA);
}

TEST_F(DpapiTest, DescriptionTravelsWithTheData) {
  Bytes in = text("data");
  DATA_BLOB input{static_cast<DWORD>(in.size()), in.data()}, blob{}, out{};
  ASSERT_TRUE(CryptProtectData(&input, u"ключ", nullptr, nullptr, nullptr, 0, &blob));
  LPWSTR description = nullptr;
  ASSERT_TRUE(CryptUnprotectData(&blob, &description, nullptr, nullptr, nullptr, 0, &out));
  EXPECT_EQ(std::u16string(description), u"ключ");
  EXPECT_EQ(Bytes(out.pbData, out.pbData + out.cbData), in);
  EXPECT_EQ(LocalFree(description), nullptr);
  EXPECT_EQ(LocalFree(out.pbData), nullptr);
  EXPECT_EQ(LocalFree(blob.pbData), nullptr);
  // A block goes once.
  EXPECT_EQ(LocalFree(blob.pbData), blob.pbData);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(DpapiTest, DamagedKeyIsNeverReplaced) {
  Bytes blob = sealed(text("something precious"));
  auto key = host_ / "users" / "user" / "dpapi-master.key";
  writeFile(key, "short");
  Bytes out;
  DWORD error = 0;
  EXPECT_FALSE(run(true, text("new"), out, error));
  EXPECT_EQ(error, ERROR_INVALID_DATA);
  EXPECT_EQ(unsealError(blob), ERROR_INVALID_DATA);
  EXPECT_EQ(readFile(key), "short");
}

}  // namespace
}  // namespace winsim_files_test
