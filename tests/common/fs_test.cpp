/*
 * Checks the file helpers against a temporary directory. write_file_atomic goes through a sibling
 * "<path>.tmp" file and a rename, read_file reads the result back, and mtime_ns gives the
 * modification time in nanoseconds or nullopt. write_file_atomic_steps also reports which step
 * failed, and write_file_atomic gives the same message without it. Each error message names the
 * path involved and ends with the system error text and errno.
 */
#include "common/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace quellis {
namespace {

TEST(Fs, AtomicWriteReplacesContentAndLeavesNoTemporary) {
  const test::TempDir dir;
  const auto path = dir.path() / "blocks.json";
  // The second pass writes empty content over the first, so replacing a file and writing a
  // zero-length file are both covered.
  for (const std::string_view content : {std::string_view("{\n  \"a\": 1\n}\n"), std::string_view("")}) {
    SCOPED_TRACE(content);
    ASSERT_TRUE(write_file_atomic(path, content));
    EXPECT_EQ(read_file(path), std::string(content));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "blocks.json.tmp"));
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The group and other write bits are masked from both sides, so under the common 022 umask the
  // file must be exactly 0644.
  EXPECT_EQ(st.st_mode & 0777 & ~0022u, 0644u & ~0022u);
}

TEST(Fs, FailuresNameThePathAndTheSystemError) {
  const test::TempDir dir;
  const auto missing = dir.path() / "no" / "such.json";

  const auto read = read_file(missing);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message,
            "cannot open " + missing.string() + ": No such file or directory (os error 2)");

  // Create fails because the parent directory does not exist, and the message names the .tmp path,
  // not the target.
  const auto written = write_file_atomic_steps(missing, "x");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().step, AtomicWriteStep::Create);
  EXPECT_EQ(written.error().message,
            "cannot create " + missing.string() + ".tmp: No such file or directory (os error 2)");
  EXPECT_EQ(write_file_atomic(missing, "x").error().message, written.error().message);

  // Renaming a file over a directory fails, and the temporary is cleaned up.
  std::filesystem::create_directories(dir.path() / "taken");
  // The temporary can be created this time but cannot be renamed onto the directory, so the
  // failure comes at the later Rename step.
  const auto rename = write_file_atomic_steps(dir.path() / "taken", "x");
  ASSERT_FALSE(rename);
  EXPECT_EQ(rename.error().step, AtomicWriteStep::Rename);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "taken.tmp"));
}

TEST(Fs, ModificationTimeOrNothing) {
  const test::TempDir dir;
  EXPECT_EQ(mtime_ns(dir.path() / "missing"), std::nullopt);
  const auto path = dir.write("f", "x");
  // Access and modification time get the same value; mtime_ns must join the seconds and
  // nanoseconds into one count, 1700000000 * 10^9 + 123456789.
  const timespec times[2] = {{1700000000, 123456789}, {1700000000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  EXPECT_EQ(mtime_ns(path), 1700000000123456789LL);
}

}  // namespace
}  // namespace quellis
