// The files of the updates folder: names, the clean-up, and the held file
// that nobody may change while it is checked and started.
#include <gtest/gtest.h>

#include "base/hex.h"
#include "base/utf16.h"
#include "platform/win/fileapi.h"
#include "tests/update/update_fixture.h"

namespace tessaline::testing {
namespace {

// Checks the file side of an update: how a version becomes a file name, which leftovers the
// clean-up removes, and how a downloaded file is held and verified. The HeldFile fixture starts
// from a signed release and a manifest that agree, and its tests then alter one or the other to
// reach a particular check. Verification looks at access, size, digest and signature, and the
// expected texts show which of them refused the file.
TEST(UpdateFiles, DownloadFileName) {
  EXPECT_EQ(downloadFileName("1.5.0 beta/2"), "Korvestane_VPN_1.5.0_beta_2.exe");
  EXPECT_EQ(downloadFileName("1.0.0-rc.1"), "Korvestane_VPN_1.0.0-rc.1.exe");
  // The four Cyrillic letters give four underscores although they take eight bytes in UTF-8, so
  // replacement goes by character and not by byte.
  EXPECT_EQ(downloadFileName("1.0-бета"), "Korvestane_VPN_1.0-____.exe");
  // Dots are kept, but the separators are replaced, so the result stays a single name inside the
  // folder.
  EXPECT_EQ(downloadFileName("..\\..\\x"), "Korvestane_VPN_.._.._x.exe");
}

TEST(UpdateFiles, CleanupDeletesOnlyOldDownloads) {
  freshHostFolders host("tsl-update-clean");
  fs::path dir = host.root() / "updates";
  // A folder with a matching name has to survive, because the clean-up removes files only.
  fs::create_directories(dir / "Korvestane_VPN_folder.exe");
  for (const char* n :
       {"Korvestane_VPN_1.4.0.EXE", "update-123.download", "Korvestane_VPN_1.5.0.exe",
        "korvestane_vpn_1.4.0.exe", "notes.txt", "update-1.DOWNLOAD"}) {
    writeBytes(dir / n, "x");
  }
  // The second argument names the download to keep. The extension matches in any case, so the .EXE
  // and .DOWNLOAD files go, while the prefix must match exactly, so the lower-case korvestane_vpn_
  // file stays.
  cleanupDownloadedUpdates(dir.string(), "Korvestane_VPN_1.5.0.exe");
  EXPECT_EQ(namesIn(dir),
            (std::vector<std::string>{"Korvestane_VPN_1.5.0.exe", "Korvestane_VPN_folder.exe",
                                      "korvestane_vpn_1.4.0.exe", "notes.txt"}));
  // A folder that does not exist is passed over quietly and is not created.
  cleanupDownloadedUpdates((host.root() / "missing").string(), "");
  EXPECT_FALSE(fs::exists(host.root() / "missing"));
}

class HeldFile : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(w.ready());
    fs::create_directories(w.updatesDir());
    bytes = w.release("1.1.0");
    path = (w.updatesDir() / "Korvestane_VPN_1.1.0.exe").string();
    // The file is written directly, without a check or a download, and the manifest below is
    // computed from the same bytes, so the untouched pair passes verification.
    writeBytes(path, bytes);
    manifest.LatestVersion = "1.1.0";
    manifest.SizeBytes = static_cast<int64_t>(bytes.size());
    manifest.SHA256 = base::sha256Hex(bytes);
  }
  updateWorld w;
  std::string bytes, path;
  updateManifest manifest;
};

TEST_F(HeldFile, NobodyWritesDeletesOrRenamesItWhileHeld) {
  auto held = heldUpdateFile::open(path);
  ASSERT_TRUE(held.ok()) << held.error().message();
  auto wide = *base::toUtf16(path);
  auto other = *base::toUtf16(path + ".moved");
  // This open shares both reading and writing itself, so the refusal can come only from the
  // sharing of the held handle.
  win::HANDLE writer = win::CreateFileW(wide.c_str(), win::GENERIC_WRITE,
                                        win::FILE_SHARE_READ | win::FILE_SHARE_WRITE, nullptr,
                                        win::OPEN_EXISTING, win::FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_EQ(writer, win::INVALID_HANDLE_VALUE);
  // The error code is read before any other file call, since the next one may overwrite it.
  EXPECT_EQ(win::GetLastError(), win::ERROR_SHARING_VIOLATION);
  EXPECT_FALSE(win::DeleteFileW(wide.c_str()));
  EXPECT_FALSE(win::MoveFileExW(wide.c_str(), other.c_str(), win::MOVEFILE_REPLACE_EXISTING));
  // Verification reads through the held handle, so it works while others are kept from changing
  // the file.
  EXPECT_FALSE(verifyHeldUpdate(*held, manifest));
  EXPECT_EQ(readBytes(path), bytes) << "readers are still welcome";
  held->close();
  EXPECT_TRUE(win::DeleteFileW(wide.c_str())) << "released with the handle";
}

TEST_F(HeldFile, ArtifactChecks) {
  EXPECT_FALSE(verifyDownloadedUpdateArtifact(path, manifest));
  EXPECT_EQ(verifyDownloadedUpdateArtifact(w.updatesDir().string(), manifest).message(),
            "загруженный EXE недоступен");
  EXPECT_EQ(verifyDownloadedUpdateArtifact(path + ".missing", manifest).message(),
            "загруженный EXE недоступен");
  updateManifest longer = manifest;
  // The digest still fits the file, so only the size comparison can catch this.
  longer.SizeBytes += 1;
  EXPECT_EQ(verifyDownloadedUpdateArtifact(path, longer).message(),
            "размер загруженного EXE не совпадает с опубликованным");
  updateManifest upper = manifest;
  for (auto& c : upper.SHA256) c = static_cast<char>(std::toupper(c));
  EXPECT_FALSE(verifyDownloadedUpdateArtifact(path, upper));

  // Bytes changed after the download, as under an open confirmation.
  std::string changed = bytes;
  // One flipped bit leaves the length alone, so the size check passes and the digest has to find
  // the change.
  changed[20] ^= 0x20;
  writeBytes(path, changed);
  EXPECT_EQ(verifyDownloadedUpdateArtifact(path, manifest).message(),
            "SHA-256 загруженного EXE не совпадает с опубликованным");
  updateManifest republished = manifest;
  republished.SHA256 = base::sha256Hex(changed);
  EXPECT_TRUE(base::is(verifyDownloadedUpdateArtifact(path, republished), errUpdateSignature()))
      << "a digest that follows the change still meets the signature";

  // A link in the download's place is not followed.
  fs::path real = w.root() / "real.exe";
  // The link leads to the genuine signed bytes, which would pass the other checks, so the refusal
  // can come only from the link itself.
  writeBytes(real, bytes);
  fs::remove(path);
  fs::create_symlink(real, path);
  EXPECT_EQ(verifyDownloadedUpdateArtifact(path, manifest).message(), "загруженный EXE недоступен");
}

}  // namespace
}  // namespace tessaline::testing
