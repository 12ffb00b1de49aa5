// Files held open while checked: whole reads with a cap, and the stamp that tells whether the
// file was written between two moments.
#include <gtest/gtest.h>

#include <fstream>
#include <limits>

#include "common/open_file.h"
#include "common/testing/test_temp_dir.h"

using namespace vl;

TEST(OpenFile, ReadsToTheEndWithACap) {
  vl::testing::TempDir dir("vl-openfile");
  const std::string bytes = std::string(3u << 20, 'a') + "tail";
  auto p = dir.write("a.bin", bytes);
  auto f = OpenFile::open(p);
  ASSERT_TRUE(f.ok()) << f.error();
  EXPECT_EQ(f->size_at_open(), bytes.size());
  std::size_t chunks = 0, seen = 0;
  auto all = f->read_to_end(bytes.size(), [&](std::string_view c) {
    ++chunks;
    seen += c.size();
  });
  ASSERT_TRUE(all.ok()) << all.error();
  EXPECT_EQ(*all, bytes);
  EXPECT_EQ(chunks, 4u);
  EXPECT_EQ(seen, bytes.size());
  EXPECT_TRUE(f->rewind());
  EXPECT_EQ(f->read_to_end(10).error(), "file is larger than 10 bytes");

  auto missing = OpenFile::open(dir / "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().ends_with("(os error 2)")) << missing.error();
  EXPECT_FALSE(OpenFile::open(dir.path()).ok());  // a folder has no content to judge
}

#ifndef _WIN32
// A file written between its open and its read: what it holds at the read comes back whole,
// the cap still holds, and every byte passes the chunk callback once. (On Windows the open
// handle keeps other writers out.)
TEST(OpenFile, ReadsWhatTheFileHoldsWhenItChangedAfterTheOpen) {
  vl::testing::TempDir dir("vl-openfile");
  struct Case {
    const char* name;
    std::size_t at_open, at_read, cap;
    bool ok;
  } cases[] = {
      {"grew a little", 1000, 1010, 1u << 20, true},
      {"grew by more than the buffer for the rest", 1000, 100000, 1u << 20, true},
      {"grew from nothing", 0, 5000, 1u << 20, true},
      {"grew past the cap", 1000, 3000, 2000, false},
      {"shrank", 5000, 700, 1u << 20, true},
      {"emptied", 5000, 0, 1u << 20, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes(c.at_read, 'x');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = char('a' + i % 26);
    auto p = dir.write("g.bin", std::string(c.at_open, 'o'));
    auto f = OpenFile::open(p);
    ASSERT_TRUE(f.ok()) << f.error();
    std::filesystem::resize_file(p, 0);
    std::ofstream(p, std::ios::binary | std::ios::in | std::ios::out) << bytes;
    std::string seen;
    auto all = f->read_to_end(c.cap, [&](std::string_view chunk) { seen += chunk; });
    if (!c.ok) {
      EXPECT_EQ(all.error(), "file is larger than " + std::to_string(c.cap) + " bytes");
      continue;
    }
    ASSERT_TRUE(all.ok()) << all.error();
    EXPECT_EQ(*all, bytes);
    EXPECT_EQ(seen, bytes);
  }
}
#endif

TEST(ContentWatch, UnchangedOnlyWhenSettledAndUnwritten) {
  vl::testing::TempDir dir("vl-openfile");
  constexpr std::int64_t kLongAfter = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char* name;
    bool settled;          // the clock is long after the last change, not one second after it
    bool appended;         // bytes are appended after the first stamp
    std::int64_t hashed;   // bytes hashed, relative to the file's size
    bool unchanged;
  };
  const Case cases[] = {
      {"settled and untouched", true, false, 0, true},
      {"appended to", true, true, 0, false},
      {"fewer bytes hashed than the file holds", true, false, -1, false},
      {"changed one second before", false, false, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = dir.write("w.bin", "0123456789");
    auto f = OpenFile::open(p);
    ASSERT_TRUE(f.ok()) << f.error();
    std::optional<FileStamp> first = f->stamp();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->size, 10u);
    ContentWatch watch(*f, c.settled ? kLongAfter : first->change_ns + 1'000'000'000);
    if (c.appended) std::ofstream(p, std::ios::binary | std::ios::app) << "more";
    EXPECT_EQ(watch.unchanged(*f, std::uint64_t(10 + c.hashed)), c.unchanged);
    if (c.appended) {
      EXPECT_EQ(f->stamp()->size, 14u);
    }
  }
}

TEST(OpenFile, CreatedAnewAndReadThroughTheSameHandle) {
  vl::testing::TempDir dir("vl-openfile");
  auto p = dir.write("setup.exe", "an earlier, longer file under the name");
  EXPECT_FALSE(OpenFile::create_new(p).ok());  // the name is taken: never opened as it is

  auto f = create_file_anew(p, "MZ new");
  ASSERT_TRUE(f.ok()) << f.error();
  EXPECT_EQ(*f->read_to_end(100), "MZ new");
  EXPECT_TRUE(f->rewind());
  std::ifstream in(p, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "MZ new");

  auto taken = OpenFile::create_new(dir / "setup.exe");
  ASSERT_FALSE(taken.ok());
  EXPECT_TRUE(taken.error().ends_with(")")) << taken.error();
  EXPECT_FALSE(create_file_anew(dir / "missing-folder" / "x", "x").ok());
}
