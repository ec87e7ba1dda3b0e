// Where a new ticket's screenshot comes from: an image file, checked by its
// content and header, or the clipboard's bitmap of the simulated host, put
// there (or held) by another program.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <QBuffer>
#include <QImage>
#include <QImageWriter>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <thread>

#include "platform/win/wingdi_dib.h"
#include "platform/win/winuser_clipboard.h"
#include "platform/winsim/sim_clipboard.h"
#include "platform/winsim/sim_time_zone.h"
#include "testbed/topology/build_tree.h"
#include "tests/support/fresh_host.h"
#include "vpn/client/cmd/tessaline/ui/clipboard_windows.h"
#include "vpn/client/cmd/tessaline/ui/support_screenshot_windows.h"

namespace tessaline {
namespace {

namespace fs = std::filesystem;

// Goes through Qt's own image writer, so the tests start from real PNG and JPEG bytes. A failed
// write marks the test as failed but does not stop it; the caller still gets whatever reached the
// buffer.
std::string encoded(const QImage& image, const char* format) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  QImageWriter writer(&buffer, format);
  EXPECT_TRUE(writer.write(image));
  return std::string(bytes.constData(), static_cast<size_t>(bytes.size()));
}

// The checksum PNG chunks carry: start from all ones, feed each byte in from the low end, and
// complement the result at the end. With a wrong value here a header made by chunk() would not be
// a valid one, and the tests on image size would prove nothing.
uint32_t crc32(std::string_view data) {
  uint32_t c = 0xFFFFFFFFu;
  // Read as unsigned char because plain char may be signed: a byte such as 0x89 would then be
  // sign-extended and disturb the upper 24 bits of c.
  for (unsigned char b : data) {
    c ^= b;
    // 0u - (c & 1u) is all ones when the low bit is set and zero otherwise, so the polynomial is
    // XORed in exactly for the set bits, without a branch.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

// PNG stores its numbers with the most significant byte first: 10000 is 0x2710 and comes out as 00
// 00 27 10.
std::string bigEndian(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

// Length, type, data, checksum. The length counts the data alone, while the checksum covers the
// type and the data, which is why body is built first and used for the checksum.
std::string chunk(const std::string& type, const std::string& data) {
  std::string body = type + data;
  return bigEndian(static_cast<uint32_t>(data.size())) + body + bigEndian(crc32(body));
}

// A PNG whose valid header claims the size; its data chunk holds no pixels.
std::string pngHeaderOnly(uint32_t width, uint32_t height) {
  // The explicit length matters most for the five header bytes below: they contain zeros, and a
  // std::string made from the bare literal would end at the first of them. Those bytes declare 8
  // bits per channel and plain RGB.
  return std::string("\x89PNG\r\n\x1a\n", 8) +
         chunk("IHDR", bigEndian(width) + bigEndian(height) + std::string("\x08\x02\0\0\0", 5)) +
         chunk("IDAT", "") + chunk("IEND", "");
}

class ScreenshotFileTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so no test writes its files under
  // an empty root.
  void SetUp() override { ASSERT_FALSE(host_.root().empty()); }
  // The stream is a temporary that is destroyed at the end of its statement, so the bytes are
  // flushed and the file is closed before the path is handed to the loader.
  std::string write(const std::string& name, const std::string& bytes) {
    fs::path p = host_.root() / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }
  testing::freshHostFolders host_{"ticket-files"};
};

TEST_F(ScreenshotFileTest, TakesUpToThreeMebibytesOfPngOrJpegByContent) {
  QImage small(8, 6, QImage::Format_RGB32);
  small.fill(Qt::darkCyan);
  std::string png = encoded(small, "png");
  // Zeros after the end of the PNG bring the file to 3 * 1024 * 1024 = 3145728 bytes, the largest
  // size taken. One byte more is refused in the next test, so the two together fix the limit as
  // inclusive.
  std::string exact = png + std::string(3145728 - png.size(), '\0');
  auto accepted = loadSupportScreenshot(write("exact.png", exact));
  ASSERT_TRUE(accepted.ok()) << accepted.error().message();
  EXPECT_EQ(accepted->Name, "exact.png");
  EXPECT_EQ(accepted->MIMEType, "image/png");
  EXPECT_EQ(accepted->Bytes.size(), 3145728u);

  // A PNG under a JPEG name: the type follows the content, while the name is kept as the user had
  // it.
  auto misnamed = loadSupportScreenshot(write("x.jpg", png));
  ASSERT_TRUE(misnamed.ok()) << misnamed.error().message();
  EXPECT_EQ(misnamed->Name, "x.jpg");
  EXPECT_EQ(misnamed->MIMEType, "image/png");
  EXPECT_EQ(misnamed->Bytes, png);

  auto jpeg = loadSupportScreenshot(write("photo.jpeg", encoded(small, "jpeg")));
  ASSERT_TRUE(jpeg.ok()) << jpeg.error().message();
  EXPECT_EQ(jpeg->MIMEType, "image/jpeg");

  // 10000 * 4000 is 40,000,000 pixels and still passes, while 10000 * 4001 is refused below. The
  // data chunk is empty, so a loader that decoded the pixels would fail here.
  auto huge = loadSupportScreenshot(write("wide.png", pngHeaderOnly(10000, 4000)));
  EXPECT_TRUE(huge.ok()) << "only the header counts: " << huge.error().message();
}

TEST_F(ScreenshotFileTest, RefusesWhatIsNoSmallImageWithTheReason) {
  QImage small(4, 4, QImage::Format_RGB32);
  small.fill(Qt::red);
  std::string png = encoded(small, "png");
  const std::string tooBig = "Скриншот должен быть не больше 3 МБ.";
  const std::string notImage = "Поддерживаются только изображения PNG и JPEG.";
  const std::string broken = "Выбранное изображение повреждено или имеет слишком большой размер.";
  // A JPEG start, a JFIF segment and the end: no frame header anywhere.
  std::string noFrame(
      "\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00\xFF\xD9", 22);
  struct row {
    std::string name, bytes, error;
  };
  // The rows vary one thing at a time. An empty file gets the size message, not the format one.
  // The tall image keeps both sides within 10000 but has 40,010,000 pixels; the wide one has few
  // pixels but a side of 10001. The cut file's 20 bytes are the signature (8), the chunk's length
  // and type (8) and the width (4), so the height is missing.
  std::vector<row> rows{
      {"one-more.png", png + std::string(3145729 - png.size(), '\0'), tooBig},
      {"empty.png", "", tooBig},
      {"anim.png", "GIF89a\x01\x00\x01\x00\x00\x00\x00;", notImage},
      {"tall.png", pngHeaderOnly(10000, 4001), broken},
      {"wide.png", pngHeaderOnly(10001, 1), broken},
      {"zero.png", pngHeaderOnly(0, 5), broken},
      {"cut.png", png.substr(0, 20), broken},
      {"noframe.jpg", noFrame, broken},
  };
  for (const row& r : rows) {
    auto got = loadSupportScreenshot(write(r.name, r.bytes));
    ASSERT_FALSE(got.ok()) << r.name;
    EXPECT_EQ(got.error().message(), r.error) << r.name;
  }
  // A path that does not exist and a path that is a folder must give the same message, since
  // neither can be read as a file.
  for (const std::string& missing : {(host_.root() / "gone.png").string(), host_.root().string()}) {
    auto got = loadSupportScreenshot(missing);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), "Не удалось открыть выбранный скриншот.");
  }
}

// Another program of the host: the clipboard tool, run to its end.
int runClipboardTool(const std::string& args) {
  // std::system waits for the command, so the clipboard already has its new content when this
  // returns. Callers compare with 0, the status of a tool that ran and succeeded.
  return std::system(
      (std::string(tessaline::testbed::builtFile(TSL_CLIPBOARD_TOOL)) + " " + args).c_str());
}

// Holds the clipboard open in another process until destroyed.
class clipboardHolder {
 public:
  // Returns after the tool has reported, or has failed to; a test must check held() before it
  // relies on the clipboard being taken.
  clipboardHolder() {
    // The tool reads its stdin until it closes: a pipe we write to.
    int toTool[2], fromTool[2];
    // On this early return pid_ and stdin_ are still -1 and held_ is false, so the destructor has
    // nothing to close or wait for.
    if (::pipe(toTool) != 0 || ::pipe(fromTool) != 0) return;
    // Found before the fork: the child only execs.
    const char* tool = tessaline::testbed::builtFile(TSL_CLIPBOARD_TOOL);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(toTool[0], 0);
      ::dup2(fromTool[1], 1);
      ::close(toTool[1]);
      ::close(fromTool[0]);
      ::execl(tool, tool, "hold", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(toTool[0]);
    ::close(fromTool[1]);
    // This write end stays open for the life of the object: closing it is what tells the tool to
    // let go.
    stdin_ = toTool[1];
    char line[16] = {};
    // Blocks until the tool writes its line or ends. The parent has closed its own copy of the
    // write end, so a child that dies early, or a fork that failed, gives end of file here instead
    // of a hang, and held_ stays false.
    ssize_t n = ::read(fromTool[0], line, sizeof line - 1);
    held_ = n > 0 && std::string_view(line, static_cast<size_t>(n)).starts_with("held");
    ::close(fromTool[0]);
  }
  // The order matters: the tool ends once its stdin closes, so waiting before the close would
  // never return. After the wait the other process is gone and its hold with it.
  ~clipboardHolder() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  bool held() const { return held_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  bool held_ = false;
};

class ClipboardScreenshotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(host_.root().empty());
    // The bias follows the Windows rule UTC = local time + bias, in minutes, so -180 means three
    // hours ahead of UTC. The screenshot's name is built from this local time.
    ASSERT_FALSE(winsim::sim::setTimeZone(-180, "Russian Standard Time"));
  }
  // 2025-03-01 07:04:05 UTC, 10:04:05 on the host's clock.
  clipboardReadHooks fixedHooks() {
    clipboardReadHooks h;
    // Records the pause instead of taking it, so the busy case costs no time and the test can
    // compare the exact schedule of retries.
    h.sleep = [this](std::chrono::milliseconds d) { sleeps_.push_back(d); };
    h.now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1740812645)); };
    return h;
  }
  base::Result<supportScreenshot> paste() {
    return supportScreenshotFromClipboard(nullptr, fixedHooks());
  }
  testing::freshHostFolders host_{"ticket-clipboard"};
  std::vector<std::chrono::milliseconds> sleeps_;
};

TEST_F(ClipboardScreenshotTest, ABitmapWithTransparencyArrivesOpaqueAsNamedPng) {
  // The tool is given 0 as its last argument where other tests give 255, and the pixels must still
  // arrive with alpha 255.
  ASSERT_EQ(runClipboardTool("bitmap 64 48 0"), 0);
  auto shot = paste();
  ASSERT_TRUE(shot.ok()) << shot.error().message();
  EXPECT_EQ(shot->Name, "screenshot-20250301-100405.png");
  EXPECT_EQ(shot->MIMEType, "image/png");
  QImage image;
  ASSERT_TRUE(image.loadFromData(reinterpret_cast<const uchar*>(shot->Bytes.data()),
                                 static_cast<int>(shot->Bytes.size()), "png"));
  ASSERT_EQ(image.size(), QSize(64, 48));
  // Steps of 7 and 9 sample 7 rows and 8 columns, among them both the first and the last column. A
  // wrong alpha stops the test at once, while wrong colours are collected.
  for (int y = 0; y < 48; y += 7) {
    for (int x = 0; x < 64; x += 9) {
      QRgb px = image.pixel(x, y);
      ASSERT_EQ(qAlpha(px), 255) << x << "," << y;
      // The tool's gradient: blue across, green down, red fixed.
      EXPECT_EQ(qBlue(px), x * 255 / 63);
      // Integer division truncates on both sides of the comparison: row 7 gives 7 * 255 / 47 = 37,
      // column 9 gives 9 * 255 / 63 = 36.
      EXPECT_EQ(qGreen(px), y * 255 / 47);
      EXPECT_EQ(qRed(px), 0x80);
    }
  }
  // No pause was asked for, so the clipboard opened at the first attempt.
  EXPECT_TRUE(sleeps_.empty());
  EXPECT_TRUE(win::OpenClipboard(nullptr)) << "the clipboard is closed again";
  win::CloseClipboard();
}

TEST_F(ClipboardScreenshotTest, TellsFilesOrNothingFromABusyClipboard) {
  const std::string none =
      "В буфере обмена нет изображения. Скопируйте скриншот и повторите попытку.";
  ASSERT_EQ(runClipboardTool("files /home/user/shot.png"), 0);
  // Confirms that the clipboard is not empty but holds a file list alone, so the refusal that
  // follows is about the format.
  EXPECT_EQ(winsim::sim::clipboardFormats(), std::vector<uint32_t>{win::CF_HDROP});
  auto files = paste();
  ASSERT_FALSE(files.ok());
  EXPECT_EQ(files.error().message(), none);

  ASSERT_EQ(runClipboardTool("empty"), 0);
  auto nothing = paste();
  ASSERT_FALSE(nothing.ok());
  EXPECT_EQ(nothing.error().message(), none);

  // An image is put there before the clipboard is taken, so the failure below can come from the
  // hold alone and not from a lack of content.
  ASSERT_EQ(runClipboardTool("bitmap 8 8 255"), 0);
  {
    clipboardHolder holder;
    ASSERT_TRUE(holder.held());
    auto busy = paste();
    ASSERT_FALSE(busy.ok());
    EXPECT_EQ(busy.error().message(), "Буфер обмена занят другим приложением. Повторите попытку.");
    // Five pauses of 20 ms before giving up. sleeps_ has been collecting since the start of the
    // test, so this also shows that the two earlier pastes did not wait.
    EXPECT_EQ(sleeps_, std::vector<std::chrono::milliseconds>(5, std::chrono::milliseconds(20)));
  }
  sleeps_.clear();
  EXPECT_TRUE(paste().ok()) << "free again once the other program let go";
}

TEST_F(ClipboardScreenshotTest, RefusesPicturesTooLargeToSend) {
  const std::string tooLarge = "Изображение имеет слишком большой размер.";
  // The first two break the limit on a side with few pixels. The third has sides far below 10000
  // but 4097 * 4096 = 16,781,312 pixels, so the clipboard is held to a lower pixel count than a
  // file, where 40,000,000 pass.
  for (auto [w, h] : {std::pair{10001, 1}, std::pair{1, 10001}, std::pair{4097, 4096}}) {
    // One flat value compresses to very little, so these pictures are refused for their dimensions
    // and not for their encoded size.
    std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4, 0x40);
    ASSERT_FALSE(winsim::sim::putClipboardBitmap(w, h, px));
    auto got = paste();
    ASSERT_FALSE(got.ok()) << w << "x" << h;
    EXPECT_EQ(got.error().message(), tooLarge) << w << "x" << h;
  }
  // Noise does not compress: well within the pixel limit, far over 3 MiB as PNG.
  std::vector<uint8_t> noise(1100 * 1000 * 4);
  // The fixed seed gives the same noise on every run. Even with three of the four channels kept,
  // 1100 * 1000 * 3 = 3,300,000 bytes is above the 3,145,728 allowed.
  std::mt19937 rng(7);
  for (auto& b : noise) b = static_cast<uint8_t>(rng());
  ASSERT_FALSE(winsim::sim::putClipboardBitmap(1100, 1000, noise));
  auto got = paste();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(),
            "Скриншот из буфера больше 3 МБ. Обрежьте изображение или выберите файл JPEG.");
}

TEST_F(ClipboardScreenshotTest, HostKeepsOneHolderAndItsHandlesEndWithIt) {
  // The tool has ended by now: its bitmap stays on the clipboard, but nobody holds it, which is
  // the state the next three checks need.
  ASSERT_EQ(runClipboardTool("bitmap 3 2 255"), 0);
  EXPECT_FALSE(win::CloseClipboard());
  EXPECT_EQ(win::GetLastError(), win::ERROR_CLIPBOARD_NOT_OPEN);
  EXPECT_EQ(win::GetClipboardData(win::CF_BITMAP), nullptr) << "only while held";

  ASSERT_TRUE(win::OpenClipboard(nullptr));
  // Starts as true so that the check fails unless the thread really ran and was refused. The join
  // makes it safe to read the flag afterwards.
  bool otherThreadOpened = true;
  std::thread([&] { otherThreadOpened = win::OpenClipboard(nullptr) != 0; }).join();
  EXPECT_FALSE(otherThreadOpened) << "one thread holds it at a time";

  auto bitmap = static_cast<win::HBITMAP>(win::GetClipboardData(win::CF_BITMAP));
  ASSERT_NE(bitmap, nullptr);
  win::BITMAP bm{};
  // GetObjectW returns the number of bytes it filled in. The same call on the same handle returns
  // 0 after CloseClipboard below.
  ASSERT_EQ(win::GetObjectW(bitmap, sizeof bm, &bm), static_cast<int>(sizeof bm));
  EXPECT_EQ(bm.bmWidth, 3);
  EXPECT_EQ(bm.bmHeight, 2);
  // The DIB form: its header, then the rows from the bottom up.
  auto* dib = static_cast<const uint8_t*>(win::GetClipboardData(win::CF_DIB));
  ASSERT_NE(dib, nullptr);
  win::BITMAPINFOHEADER header;
  // Copied out because a byte pointer promises no alignment for the header structure.
  std::memcpy(&header, dib, sizeof header);
  EXPECT_EQ(header.biHeight, 2);
  // The pixels follow the header directly and are stored blue, green, red, so + 1 is the green of
  // the first stored pixel. With two rows the tool's green is 0 in the top one and 1 * 255 / 1 =
  // 255 in the bottom one.
  EXPECT_EQ(dib[sizeof header + 1], 255) << "bottom row first: the tool's green is 255 there";

  ASSERT_TRUE(win::CloseClipboard());
  EXPECT_EQ(win::GetObjectW(bitmap, sizeof bm, &bm), 0) << "handed-out data ends with the hold";
  // The thread closes what it opened itself, because a hold belongs to the thread that took it.
  // The flag is false from the first attempt, so it has to be set anew to pass.
  std::thread([&] {
    otherThreadOpened = win::OpenClipboard(nullptr) != 0;
    if (otherThreadOpened) win::CloseClipboard();
  }).join();
  EXPECT_TRUE(otherThreadOpened);
}

}  // namespace
}  // namespace tessaline
