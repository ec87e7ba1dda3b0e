#include "base/winpath.h"

#include <gtest/gtest.h>

namespace base::winpath {
namespace {

TEST(WinPath, Clean) {
  struct Case {
    const char *in, *want;
  };
  const Case cases[] = {
      {"", "."},
      {"abc", "abc"},
      {"abc/def", "abc\\def"},
      {"a//b\\\\c", "a\\b\\c"},
      {"a/./b/", "a\\b"},
      {"a/b/../c", "a\\c"},
      {"a/../..", ".."},
      {"../../a/../b", "..\\..\\b"},
      {"/../a", "\\a"},
      {"c:", "c:."},
      {"C:\\", "C:\\"},
      {"C:/a/../..", "C:\\"},
      {"C:a/../b", "C:b"},
      {"c:\\Users\\..\\Windows\\.\\System32\\", "c:\\Windows\\System32"},
      {"\\\\server\\share", "\\\\server\\share"},
      {"//server/share/a/../..", "\\\\server\\share\\"},
      {"\\\\server\\share\\x\\", "\\\\server\\share\\x"},
      {"a/../c:", ".\\c:"},
      {"C:\\Папка\\..\\Файл.txt", "C:\\Файл.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean(c.in), c.want) << c.in;
}

TEST(WinPath, VolumeAndAbs) {
  struct Case {
    const char* in;
    const char* vol;
    bool abs;
  };
  const Case cases[] = {
      {"C:\\x", "C:", true},
      {"c:/x", "c:", true},
      {"C:x", "C:", false},
      {"C:", "C:", false},
      {"\\x", "", false},
      {"x\\y", "", false},
      {"\\\\server\\share\\x", "\\\\server\\share", true},
      {"//server/share", "\\\\server\\share", true},
      {"\\\\server", "", false},
      {"\\\\\\share", "", false},
      {"1:\\x", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(volumeName(c.in), c.vol) << c.in;
    EXPECT_EQ(isAbs(c.in), c.abs) << c.in;
  }
}

TEST(WinPath, BaseDirExtJoin) {
  struct Case {
    const char *in, *base, *dir, *ext;
  };
  const Case cases[] = {
      {"C:\\a\\b.txt", "b.txt", "C:\\a", ".txt"},
      {"C:\\a\\", "a", "C:\\a", ""},
      {"C:\\", "\\", "C:\\", ""},
      {"a/b.tar.gz", "b.tar.gz", "a", ".gz"},
      {"file", "file", ".", ""},
      {"\\\\srv\\share\\f.log", "f.log", "\\\\srv\\share\\", ".log"},
      {"\\\\srv\\share", "\\", "\\\\srv\\share", ""},
      {"//srv/share/f", "f", "\\\\srv\\share\\", ""},
      {"", ".", ".", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base(c.in), c.base) << c.in;
    EXPECT_EQ(dir(c.in), c.dir) << c.in;
    EXPECT_EQ(ext(c.in), c.ext) << c.in;
  }
  EXPECT_EQ(join({"C:\\a", "b", "c.txt"}), "C:\\a\\b\\c.txt");
  EXPECT_EQ(join({"C:", "f"}), "C:f");
  EXPECT_EQ(join({"C:\\", "\\x"}), "C:\\x");
  EXPECT_EQ(join({"", "a", "", "b"}), "a\\b");
  EXPECT_EQ(join({"\\", "\\x"}), "\\x");
  EXPECT_EQ(join({"", ""}), "");
  EXPECT_EQ(join({"a", "..", "..", "b"}), "..\\b");
}

TEST(WinPath, CaseFolding) {
  struct Case {
    const char *a, *b;
    bool equal;
  };
  const Case cases[] = {
      {"C:\\Program Files", "c:\\PROGRAM FILES", true},
      {"Папка", "ПАПКА", true},
      {"Ёлка", "ёЛКА", true},
      {"Їжак", "їжак", true},
      {"Ÿ", "ÿ", true},
      {"ÄÖÜ", "äöü", true},
      {"Ł", "ł", true},
      {"Σ", "ς", true},
      {"Папка", "Папки", false},
      {"a", "ab", false},
      {"\xff", "\xfe", false},
      {"\xff", "\xff", true},
  };
  for (const auto& c : cases) EXPECT_EQ(equalFold(c.a, c.b), c.equal) << c.a << " vs " << c.b;
  EXPECT_EQ(toLower("C:\\ПАПКА\\Ёж.TXT"), "c:\\папка\\ёж.txt");
  EXPECT_TRUE(hasPrefixFold("C:\\USERS\\Иван\\AppData", "c:\\users\\ИВАН"));
  EXPECT_FALSE(hasPrefixFold("C:\\Us", "c:\\users"));
}

}  // namespace
}  // namespace base::winpath
