/*
 * Checks ReadFile against a real temporary directory: exact content, a missing file, and a
 * directory given as the file.
 */
#include "support/os.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace support {
namespace {

TEST(ReadFile, ReadsExactBytesAndReportsFailuresInGoWords) {
  char tmpl[] = "/tmp/os_test.XXXXXX";
  // mkdtemp replaces the X's in place, so the template has to be a writable array.
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::filesystem::path dir = tmpl;
  { std::ofstream(dir / "f", std::ios::binary) << std::string("a\0b\n", 4); }
  auto got = ReadFile(dir / "f");
  ASSERT_TRUE(got) << got.error().Message();
  // The length 4 keeps the embedded NUL; without it the expected string would end after "a".
  EXPECT_EQ(*got, std::string("a\0b\n", 4));

  auto missing = ReadFile(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "open " + (dir / "missing").string() + ": no such file or directory");
  EXPECT_EQ(ErrnoOf(Wrap(missing.error(), "outer")), ENOENT);

  // Linux opens a directory for reading without complaint, so the failure comes from read.
  auto is_dir = ReadFile(dir);
  ASSERT_FALSE(is_dir);
  EXPECT_EQ(is_dir.error().Message(), "read " + dir.string() + ": is a directory");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace support
