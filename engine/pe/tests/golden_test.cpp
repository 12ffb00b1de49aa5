// Whole vectors of a few builder-made files against fixtures holding their bit patterns,
// so that every build (Linux and Windows) provably computes the same bits.
// Regenerate after an intended change with --gtest_also_run_disabled_tests
// --gtest_filter=Golden.DISABLED_Write. Each fixture line is "<index> <bits>" for every
// entry whose bit pattern is not that of +0.0.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "engine/pe/feature_vector.h"
#include "engine/pe/tests/pe_builder.h"
#include "common/hex.h"
#include "common/sha256.h"

namespace vl::pe {
namespace {

using Buf = std::vector<std::uint8_t>;
using pe::testing::PeBuilder;

Buf pseudo_random(std::size_t n, std::uint32_t seed) {
  Buf b(n);
  std::uint32_t x = seed;
  for (auto& v : b) {
    x = x * 1664525u + 1013904223u;
    v = static_cast<std::uint8_t>(x >> 24);
  }
  return b;
}

Buf with_text(Buf b, std::size_t at, const std::string& s) {
  for (std::size_t i = 0; i < s.size() && at + i < b.size(); ++i) b[at + i] = static_cast<std::uint8_t>(s[i]);
  return b;
}

struct Fixture {
  std::string name;
  Buf bytes;
};

constexpr char kStrings[] = "C:\\Windows\\system32\0https://example.com/a\0HKEY_LOCAL_MACHINE\\x\0MZMZ\0";

std::vector<Fixture> fixtures() {
  std::vector<Fixture> out;
  {
    PeBuilder pb;
    pb.time_date_stamp = 0x65A1B2C3;
    pb.dll_characteristics = 0x8160;
    pb.subsystem = 2;
    pb.heap_commit = 0x100000001ull;
    pb.entry_point = 0x1010;
    pb.add_section(".text", pseudo_random(6000, 1), 0x60000020);
    pb.add_section(".rdata",
                   with_text(pseudo_random(3000, 2), 100, std::string(kStrings, sizeof kStrings - 1)),
                   0x40000040);
    auto& bss = pb.add_section(".bss", {}, 0xC0000080);
    bss.virtual_size = 0x2000;
    pb.add_imports({{"KERNEL32.dll", {{"CreateFileW", {}}, {"ReadFile", {}}, {"", 17}}},
                    {"USER32.dll", {{"MessageBoxW", {}}}},
                    {"user32.DLL", {{"MessageBoxW", {}}}}});
    pb.add_exports(5, {{"Start", 0}, {"Stop", 3}});
    pb.directories[2] = {0x9000, 0x100};
    pb.directories[5] = {0xA000, 0x20};
    pb.directories[6] = {0xB000, 0x1C};
    out.push_back({"pe32plus_app", pb.build()});
  }
  {
    PeBuilder pb;
    pb.pe32_plus = false;
    pb.machine = 0x14C;
    pb.characteristics = 0x2102;
    pb.dll_characteristics = 0x0140;
    pb.entry_point = 0x70000;
    pb.number_of_rva_and_sizes = 11;
    pb.add_section("CODE", pseudo_random(2500, 3), 0x60500020);
    pb.add_section("DATA\xFF", Buf(1500, 0x11), 0xC0000040);
    pb.add_imports({{"ws2_32.dll", {{"", 3}, {"", 23}, {"", 115}}}});
    pb.add_exports(3, {{"DllMain", 1}});
    out.push_back({"pe32_dll", pb.build()});
  }
  {
    Buf b = with_text(pseudo_random(5000, 4), 0, "MZ this is not a portable executable http://x.y C:\\z HKEY_");
    out.push_back({"not_pe", b});
  }
  return out;
}

std::string fixture_path(const std::string& name) {
  return std::string(VL_FEATURES_TEST_DATA) + "/golden_" + name + ".txt";
}

// The first line names the input (length and FNV-1a hash), so a builder change shows
// as such rather than as a feature difference.
std::string render(const Buf& input, const FeatureVector& v) {
  std::uint32_t fnv = 2166136261u;
  for (std::uint8_t b : input) fnv = (fnv ^ b) * 16777619u;
  std::string out = "input " + std::to_string(input.size()) + " " + std::to_string(fnv) + "\n";
  char line[32];
  for (std::size_t i = 0; i < v.size(); ++i) {
    std::uint32_t u;
    std::memcpy(&u, &v[i], 4);
    if (u == 0) continue;  // entries not listed are +0.0
    std::snprintf(line, sizeof line, "%u %08x\n", static_cast<unsigned>(i), static_cast<unsigned>(u));
    out += line;
  }
  return out;
}

TEST(Golden, VectorsMatchFixtures) {
  for (const Fixture& f : fixtures()) {
    std::ifstream in(fixture_path(f.name), std::ios::binary);
    ASSERT_TRUE(in) << "missing fixture " << fixture_path(f.name);
    std::stringstream want;
    want << in.rdbuf();
    const std::string got = render(f.bytes, extract_features(f.bytes));
    if (got == want.str()) continue;
    // Name the first differing entry.
    std::istringstream a(got), b(want.str());
    std::string la, lb;
    while (std::getline(a, la) && std::getline(b, lb))
      if (la != lb) break;
    ADD_FAILURE() << f.name << ": got \"" << la << "\", fixture \"" << lb << "\"";
  }
}

// Real toolchain DLLs change with package updates: their fixtures are keyed on the
// file's SHA-256, and a file whose hash has no fixture is skipped.
const char* const kRealFiles[] = {
    "/usr/lib/gcc/x86_64-w64-mingw32/12-posix/libgomp-1.dll",
    "/usr/x86_64-w64-mingw32/lib/libwinpthread-1.dll",
    "/usr/i686-w64-mingw32/lib/zlib1.dll",
};

Buf read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string real_name(const Buf& bytes) { return "real_" + hex_lower(sha256(bytes)).substr(0, 16); }

TEST(Golden, RealFilesMatchFixturesKeyedOnHash) {
  int compared = 0;
  for (const char* path : kRealFiles) {
    const Buf bytes = read_file(path);
    if (bytes.empty()) continue;
    std::ifstream in(fixture_path(real_name(bytes)), std::ios::binary);
    if (!in) continue;  // another version of the file
    std::stringstream want;
    want << in.rdbuf();
    EXPECT_EQ(render(bytes, extract_features(bytes)), want.str()) << path;
    ++compared;
  }
  if (compared == 0) GTEST_SKIP() << "no toolchain DLL with a fixture on this machine";
}

TEST(Golden, DISABLED_Write) {
  for (const Fixture& f : fixtures()) {
    std::ofstream out(fixture_path(f.name), std::ios::binary);
    out << render(f.bytes, extract_features(f.bytes));
  }
  for (const char* path : kRealFiles) {
    const Buf bytes = read_file(path);
    if (bytes.empty()) continue;
    std::ofstream out(fixture_path(real_name(bytes)), std::ios::binary);
    out << render(bytes, extract_features(bytes));
  }
}

}  // namespace
}  // namespace vl::pe
