// The run folder's contents: every entry with its kind, mode and size, and a
// file's SHA-256, so that a half-written or moved file shows. Links are
// listed, never followed.
#include <openssl/evp.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

#include "base/format.h"
#include "base/hex.h"
#include "testbed/snapshot/sections.h"

namespace tessaline::testbed::snapshot {
namespace {

namespace fs = std::filesystem;

base::Result<std::string> sha256(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return base::errorf("read %s", p.string());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
    return base::newError("sha256: no digest");
  char buf[65536];
  while (in.read(buf, sizeof buf) || in.gcount() > 0)
    EVP_DigestUpdate(ctx.get(), buf, static_cast<size_t>(in.gcount()));
  unsigned char md[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  return base::hexEncode(std::vector<uint8_t>(md, md + len));
}

std::string octal(unsigned mode) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", mode & 07777);
  return buf;
}

}  // namespace

base::Error runFolderFiles(const std::string& folder, Lines& out) {
  std::error_code ec;
  fs::path root(folder);
  if (!fs::exists(fs::symlink_status(root, ec))) {
    out.push_back("dir . missing");
    return base::Error();
  }
  out.push_back("dir . mode=" +
                octal(static_cast<unsigned>(fs::symlink_status(root, ec).permissions())));
  for (fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end;
       !ec && it != end; it.increment(ec)) {
    fs::path rel = it->path().lexically_relative(root);  // never through a link
    auto st = it->symlink_status(ec);
    unsigned mode = static_cast<unsigned>(st.permissions()) & 07777;
    if (fs::is_symlink(st)) {
      out.push_back(base::sprintf("symlink %s -> %s", rel.string(),
                                  fs::read_symlink(it->path(), ec).string()));
    } else if (fs::is_directory(st)) {
      out.push_back(base::sprintf("dir %s mode=%s", rel.string(), octal(mode)));
    } else {
      auto digest = sha256(it->path());
      if (!digest) return base::wrap("run folder", digest.error());
      out.push_back(base::sprintf("file %s mode=%s size=%d sha256=%s", rel.string(), octal(mode),
                                  fs::file_size(it->path(), ec), *digest));
    }
  }
  if (ec) return base::errorf("run folder %s: %s", folder, ec.message());
  return base::Error();
}

}  // namespace tessaline::testbed::snapshot
