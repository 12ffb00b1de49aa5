// The generated "vlshield.ico": a well-formed icon file with one 32-bit image and mask per size,
// each a shield (clear corners, solid middle, narrowing to a point).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <set>
#include <vector>

namespace vl::tray {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::uint32_t le(const Bytes& b, std::size_t at, int width) {
  std::uint32_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = v << 8 | b.at(at + static_cast<std::size_t>(i));
  return v;
}

Bytes icon_bytes() {
  std::ifstream in(VL_SHIELD_ICO, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Entry {
  std::uint32_t size, bytes, offset;
};

// One image: alpha of each pixel and its mask bit, rows top first.
struct Image {
  std::uint32_t size;
  std::vector<std::uint8_t> alpha;
  std::vector<bool> masked;
  std::uint8_t a(std::uint32_t x, std::uint32_t y) const { return alpha[y * size + x]; }
};

Image read_image(const Bytes& file, const Entry& e) {
  const std::uint32_t s = e.size, stride = (s + 31) / 32 * 4;
  Image img{s, std::vector<std::uint8_t>(s * s), std::vector<bool>(s * s)};
  const std::size_t pixels = e.offset + 40, mask = pixels + 4 * s * s;
  for (std::uint32_t row = 0; row < s; ++row) {
    const std::uint32_t y = s - 1 - row;  // both bitmaps are stored bottom row first
    for (std::uint32_t x = 0; x < s; ++x) {
      img.alpha[y * s + x] = file.at(pixels + 4 * (row * s + x) + 3);
      img.masked[y * s + x] = (file.at(mask + row * stride + x / 8) >> (7 - x % 8) & 1) != 0;
    }
  }
  return img;
}

TEST(ShieldIcon, DirectoryAndImagesAreConsistent) {
  const Bytes file = icon_bytes();
  ASSERT_GE(file.size(), 6u);
  EXPECT_EQ(le(file, 0, 2), 0u);  // reserved
  EXPECT_EQ(le(file, 2, 2), 1u);  // an icon, not a cursor
  const std::uint32_t count = le(file, 4, 2);
  ASSERT_EQ(count, 5u);
  ASSERT_GE(file.size(), 6 + 16 * count);

  std::vector<Entry> entries;
  std::set<std::uint32_t> sizes;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t at = 6 + 16 * i;
    SCOPED_TRACE(i);
    const std::uint32_t w = file[at], h = file[at + 1];
    EXPECT_EQ(w, h);
    EXPECT_EQ(file[at + 2], 0u);  // no palette
    EXPECT_EQ(file[at + 3], 0u);
    EXPECT_EQ(le(file, at + 4, 2), 1u);   // planes
    EXPECT_EQ(le(file, at + 6, 2), 32u);  // bits per pixel
    entries.push_back({w, le(file, at + 8, 4), le(file, at + 12, 4)});
    sizes.insert(w);
  }
  EXPECT_EQ(sizes, (std::set<std::uint32_t>{16, 20, 24, 32, 48}));

  // The images follow the directory without gaps or overlaps and end with the file.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.offset < b.offset; });
  std::size_t next = 6 + 16 * count;
  for (const Entry& e : entries) {
    SCOPED_TRACE(e.size);
    const std::uint32_t s = e.size, stride = (s + 31) / 32 * 4;
    const std::uint32_t image_bytes = 4 * s * s + stride * s;
    EXPECT_EQ(e.offset, next);
    ASSERT_EQ(e.bytes, 40 + image_bytes);
    ASSERT_LE(std::size_t{e.offset} + e.bytes, file.size());
    next = std::size_t{e.offset} + e.bytes;
    // BITMAPINFOHEADER: the height counts the colour bitmap and the mask.
    EXPECT_EQ(le(file, e.offset, 4), 40u);
    EXPECT_EQ(le(file, e.offset + 4, 4), s);
    EXPECT_EQ(le(file, e.offset + 8, 4), 2 * s);
    EXPECT_EQ(le(file, e.offset + 12, 2), 1u);
    EXPECT_EQ(le(file, e.offset + 14, 2), 32u);
    EXPECT_EQ(le(file, e.offset + 16, 4), 0u);  // uncompressed
    EXPECT_EQ(le(file, e.offset + 20, 4), image_bytes);
  }
  EXPECT_EQ(next, file.size());
}

TEST(ShieldIcon, EveryImageIsAShield) {
  const Bytes file = icon_bytes();
  ASSERT_GE(file.size(), 6 + 16 * 5u);
  for (std::uint32_t i = 0; i < le(file, 4, 2); ++i) {
    const std::size_t at = 6 + 16 * i;
    const Image img = read_image(file, {file[at], le(file, at + 8, 4), le(file, at + 12, 4)});
    const std::uint32_t s = img.size, last = s - 1, mid = s / 2;
    SCOPED_TRACE(s);
    // The mask hides exactly the pixels that have no colour.
    for (std::size_t p = 0; p < img.alpha.size(); ++p) EXPECT_EQ(img.masked[p], img.alpha[p] == 0) << p;
    // Clear corners, a solid middle.
    for (auto [x, y] : {std::pair{0u, 0u}, {last, 0u}, {0u, last}, {last, last}}) EXPECT_EQ(img.a(x, y), 0) << x << "," << y;
    EXPECT_EQ(img.a(mid, mid), 255);
    EXPECT_EQ(img.a(mid, s / 4), 255);
    // Square shoulders, narrowing to a point at the bottom.
    auto width = [&](std::uint32_t y) {
      std::uint32_t n = 0;
      for (std::uint32_t x = 0; x < s; ++x) n += img.a(x, y) >= 128;
      return n;
    };
    EXPECT_GE(width(s / 4), s * 3 / 4 - 1);
    EXPECT_LT(width(s * 7 / 8), width(s * 3 / 4));
    EXPECT_LT(width(s * 3 / 4), width(s / 2));
    EXPECT_LE(width(last), 2u);
  }
}

}  // namespace
}  // namespace vl::tray
