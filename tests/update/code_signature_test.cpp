// The simulated host's signature calls as the client makes them: the
// verdict, the signer's thumbprint through the kept state, the signed
// version strings, and a handle's position left where it was.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/hex.h"
#include "base/utf16.h"
#include "platform/win/fileapi.h"
#include "platform/win/unique_handle.h"
#include "platform/win/wintrust.h"
#include "platform/win/winver.h"
#include "tests/update/update_fixture.h"

namespace tessaline::testing {
namespace {

// Signs small files with the test publisher's key and asks the host's Windows-style calls about
// them: verify() gives the trust verdict and the signer's thumbprint, versionString() reads one of
// the signed strings. The tests then change, strip, replace or re-sign the file and expect the
// matching result code. Two further tests cover verification through an open handle and the file
// modes that a new file and a renamed one receive.
struct verdict {
  win::LONG result;
  std::string thumbprint;
};

// With a null handle the file is opened by its path; otherwise the given handle is used. The check
// runs in two calls on the same data: the first verifies and keeps its state, the last closes that
// state, and the signer can be read only between them.
verdict verify(const fs::path& path, win::HANDLE handle = nullptr) {
  auto wide = *base::toUtf16(path.string());
  win::WINTRUST_FILE_INFO file{sizeof(win::WINTRUST_FILE_INFO), wide.c_str(), handle, nullptr};
  win::WINTRUST_DATA data{};
  data.cbStruct = sizeof data;
  data.dwUIChoice = win::WTD_UI_NONE;
  data.dwUnionChoice = win::WTD_CHOICE_FILE;
  data.pFile = &file;
  data.dwStateAction = win::WTD_STATEACTION_VERIFY;
  verdict v{win::WinVerifyTrust(nullptr, &win::WINTRUST_ACTION_GENERIC_VERIFY_V2, &data), ""};
  // Signer and certificate belong to the kept state, so the thumbprint is copied into v before the
  // close.
  auto* signer = win::WTHelperGetProvSignerFromChain(
      win::WTHelperProvDataFromStateData(data.hWVTStateData), 0, win::FALSE, 0);
  if (auto* cert = win::WTHelperGetProvCertFromChain(signer, 0)) {
    unsigned char d[32];
    // The size goes in as the room in d, 32 bytes for SHA-256, and comes back as the number of
    // bytes written.
    win::DWORD size = sizeof d;
    if (win::CertGetCertificateContextProperty(cert->pCert, win::CERT_SHA256_HASH_PROP_ID, d,
                                               &size)) {
      v.thumbprint = base::hexEncode(std::span<const uint8_t>(d, size));
    }
  }
  // The state handle is copied first, so the lookup after the close asks for the old state even if
  // the close resets the field.
  win::HANDLE state = data.hWVTStateData;
  data.dwStateAction = win::WTD_STATEACTION_CLOSE;
  win::WinVerifyTrust(nullptr, &win::WINTRUST_ACTION_GENERIC_VERIFY_V2, &data);
  EXPECT_EQ(win::WTHelperProvDataFromStateData(state), nullptr) << "closed state is gone";
  return v;
}

// The bracketed results tell the failing step apart: no version block at all, a block that could
// not be read, or a block without this name.
std::string versionString(const fs::path& path, const char* name) {
  auto wide = *base::toUtf16(path.string());
  win::DWORD ignored = 0;
  win::DWORD size = win::GetFileVersionInfoSizeW(wide.c_str(), &ignored);
  if (size == 0) return "<none>";
  std::vector<win::BYTE> block(size);
  if (!win::GetFileVersionInfoW(wide.c_str(), 0, size, block.data())) return "<unread>";
  auto query = *base::toUtf16(std::string("\\StringFileInfo\\040904b0\\") + name);
  void* value = nullptr;
  win::UINT len = 0;
  if (!win::VerQueryValueW(block.data(), query.c_str(), &value, &len)) return "<missing>";
  // The length includes the closing zero, so "1.2.3-rc.1" with its 10 characters comes back as 11.
  // The value points into block, so the text is converted before block is released.
  return base::fromUtf16(std::u16string_view(static_cast<const char16_t*>(value), len - 1));
}

TEST(CodeSignature, VerdictSignerAndSignedStrings) {
  freshHostFolders host("tsl-codesign");
  auto key = ::testbed::testPublisherKey();
  ASSERT_TRUE(key.ok());
  fs::path file = host.root() / "app.exe";
  auto signedBytes = ::testbed::signRelease("MZ program", *key, "1.2.3-rc.1", "windows-beta");
  ASSERT_TRUE(signedBytes.ok());
  writeBytes(file, *signedBytes);

  verdict v = verify(file);
  EXPECT_EQ(v.result, 0);
  EXPECT_EQ(v.thumbprint, ::testbed::publisherPin(*key));
  EXPECT_EQ(v.thumbprint, updatePublisherPin()) << "test builds pin the test publisher";
  EXPECT_EQ(versionString(file, "ProductVersion"), "1.2.3-rc.1");
  EXPECT_EQ(versionString(file, "UpdatePlatform"), "windows-beta");
  EXPECT_EQ(versionString(file, "Comments"), "<missing>");

  // Re-signing replaces the block rather than stacking another.
  auto again = ::testbed::signRelease(*signedBytes, *key, "1.2.4", "windows");
  ASSERT_TRUE(again.ok());
  // The old strings take 10 + 12 = 22 bytes and the new ones 5 + 7 = 12, so the file must shrink
  // by exactly 10. A second block stacked on the first would make it grow.
  EXPECT_EQ(again->size(), signedBytes->size() - std::string("1.2.3-rc.1windows-beta").size() +
                               std::string("1.2.4windows").size());

  std::string tampered = *signedBytes;
  // This turns "MZ program" into "MY program": the signed content changes while the signature
  // block stays as it was.
  tampered[1] = 'Y';
  writeBytes(file, tampered);
  v = verify(file);
  EXPECT_EQ(v.result, win::TRUST_E_BAD_DIGEST);
  EXPECT_EQ(v.thumbprint, "") << "no signer for a broken signature";
  writeBytes(file, "MZ program");
  EXPECT_EQ(verify(file).result, win::TRUST_E_NOSIGNATURE);
  EXPECT_EQ(versionString(file, "ProductVersion"), "<none>");
  EXPECT_EQ(verify(host.root() / "missing.exe").result, win::CRYPT_E_FILE_ERROR);
}

TEST(CodeSignature, ThroughAHandleItsPositionStays) {
  freshHostFolders host("tsl-codesign-handle");
  auto key = ::testbed::testPublisherKey();
  ASSERT_TRUE(key.ok());
  fs::path file = host.root() / "app.exe";
  // The 100,000 bytes have to be read for the digest, which would move the handle far from 1234
  // unless the position is put back.
  writeBytes(file, *::testbed::signRelease(std::string(100000, 'p'), *key, "2.0.0", "windows"));
  auto wide = *base::toUtf16(file.string());
  win::uniqueHandle h(win::CreateFileW(wide.c_str(), win::GENERIC_READ, win::FILE_SHARE_READ,
                                       nullptr, win::OPEN_EXISTING, win::FILE_ATTRIBUTE_NORMAL,
                                       nullptr));
  ASSERT_TRUE(h.ok());
  win::LARGE_INTEGER to{}, now{};
  to.QuadPart = 1234;
  ASSERT_TRUE(win::SetFilePointerEx(h.get(), to, nullptr, win::FILE_BEGIN));
  EXPECT_EQ(verify(file, h.get()).result, 0);
  win::LARGE_INTEGER zero{};
  // Moving by zero from the current position changes nothing and only reports where the handle
  // stands.
  ASSERT_TRUE(win::SetFilePointerEx(h.get(), zero, &now, win::FILE_CURRENT));
  EXPECT_EQ(now.QuadPart, 1234);

  win::GUID other = win::WINTRUST_ACTION_GENERIC_VERIFY_V2;
  // One flipped bit makes an action id the host does not know, and that has to give its own error,
  // not a verdict on a file.
  other.Data1 ^= 1;
  win::WINTRUST_DATA data{};
  data.cbStruct = sizeof data;
  EXPECT_EQ(win::WinVerifyTrust(nullptr, &other, &data), win::TRUST_E_ACTION_UNKNOWN);
}

// A file that takes an ".exe" name may be started, as any image on Windows.
TEST(CodeSignature, AnExeNameMakesAnImage) {
  freshHostFolders host("tsl-codesign-image");
  fs::path plain = host.root() / "update-1.download";
  auto wide = *base::toUtf16(plain.string());
  win::uniqueHandle h(win::CreateFileW(wide.c_str(), win::GENERIC_WRITE, 0, nullptr,
                                       win::CREATE_NEW, win::FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(h.ok());
  // The handle was opened without any sharing, so the move below would be refused while it is
  // open.
  h.close();
  struct stat st {};
  ASSERT_EQ(::stat(plain.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The extension is in capitals, so the rename has to recognise it whatever its case: the mode
  // goes from 0600 to 0700, which adds the owner's right to execute.
  fs::path image = host.root() / "Korvestane_VPN_1.1.0.EXE";
  auto to = *base::toUtf16(image.string());
  ASSERT_TRUE(win::MoveFileExW(wide.c_str(), to.c_str(), win::MOVEFILE_REPLACE_EXISTING));
  ASSERT_EQ(::stat(image.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace tessaline::testing
