// Parse time of the PE parser on small, medium and large real PEs, on a file with many
// imports and on hostile files;
// throughput of the feature vector, whole and per group, on synthetic PEs of 4 KiB to
// 64 MiB and on hostile layouts.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench/paired.h"
#include "engine/pe/tests/pe_builder.h"
#include "engine/pe/feature_vector.h"
#include "engine/pe/pemin.h"

namespace {

using Buf = std::vector<std::uint8_t>;

// A path that cannot be opened gives an empty buffer, not an error. The callers rely on this:
// parse(), extract() and against_histogram() treat an empty buffer as a missing file and skip.
Buf read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// 4096 descriptors sharing one 65536-entry thunk table whose entries all name one long
// unterminated string (all 268 million records count, from one walk of the table); with
// `spread`, DLL names, tables and names start at overlapping offsets and the walk runs
// until its budget.
Buf hostile_imports(bool spread) {
  return vl::pe::testing::amplified_imports(true, spread ? vl::pe::testing::Amplifier{true, true, true, false}
                                                         : vl::pe::testing::Amplifier{});
}

// An ordinary PE32 with many imports: four descriptors of 20000 functions, every tenth
// by name, address tables only (about 4 bytes of file per import).
Buf many_imports() {
  using namespace vl::pe::testing;
  PeBuilder pb;
  pb.pe32_plus = false;
  pb.import_lookup_tables = false;
  std::vector<ImportDll> dlls;
  for (const char* dll : {"KERNEL32.dll", "USER32.dll", "a.dll", "b.dll"}) {
    ImportDll d{dll, {}};
    // Indexes 0, 10, 20 and so on are imported by name and the rest by ordinal: 2000 names and
    // 18000 ordinals per DLL, 80000 imports in all. The largest ordinal, 19999, still fits the
    // 16-bit cast.
    for (std::uint32_t i = 0; i < 20000; ++i)
      d.functions.push_back(i % 10 ? ImportFn{"", static_cast<std::uint16_t>(i)}
                                   : ImportFn{"Function" + std::to_string(i), {}});
    dlls.push_back(std::move(d));
  }
  pb.add_imports(dlls);
  return pb.build();
}

const char* kSmall = "/usr/x86_64-w64-mingw32/lib/libwinpthread-1.dll";
const char* kMedium = "/usr/lib/gcc/x86_64-w64-mingw32/12-posix/libgomp-1.dll";
const char* kLarge = "/usr/lib/gcc/x86_64-w64-mingw32/12-posix/libstdc++-6.dll";

void parse(benchmark::State& state, const Buf& b) {
  if (b.empty()) {
    state.SkipWithError("input file missing");
    return;
  }
  for (auto _ : state) {
    // The result is created and destroyed inside the loop, so the time includes freeing what the
    // parse allocated.
    auto pe = vl::pe::pemin_parse(b);
    benchmark::DoNotOptimize(pe);
  }
  // Counts the full file size per iteration, however much of it the parser reads, so the byte rate
  // is comparable only between runs on the same file.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * b.size()));
  state.counters["file_bytes"] = static_cast<double>(b.size());
}

// The library may call a benchmark function several times while it settles the iteration count.
// The static buffer makes the file read, or the synthetic build in the functions below, happen
// once and outside the timed loop.
void BM_ParseSmall(benchmark::State& s) { static const Buf b = read_file(kSmall); parse(s, b); }
void BM_ParseMedium(benchmark::State& s) { static const Buf b = read_file(kMedium); parse(s, b); }
void BM_ParseLarge(benchmark::State& s) { static const Buf b = read_file(kLarge); parse(s, b); }
void BM_ParseHostileShared(benchmark::State& s) { static const Buf b = hostile_imports(false); parse(s, b); }
void BM_ParseHostileSpread(benchmark::State& s) { static const Buf b = hostile_imports(true); parse(s, b); }
void BM_ParseManyImports(benchmark::State& s) { static const Buf b = many_imports(); parse(s, b); }

BENCHMARK(BM_ParseSmall);
BENCHMARK(BM_ParseMedium);
BENCHMARK(BM_ParseLarge);
// Takes only the raw bytes, unlike group(), which hands its functions a parse made beforehand.
void extract(benchmark::State& state, const Buf& b) {
  if (b.empty()) {
    state.SkipWithError("input file missing");
    return;
  }
  for (auto _ : state) {
    auto v = vl::pe::extract_features(b);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * b.size()));
}
void BM_ExtractSmall(benchmark::State& s) { static const Buf b = read_file(kSmall); extract(s, b); }
void BM_ExtractMedium(benchmark::State& s) { static const Buf b = read_file(kMedium); extract(s, b); }
void BM_ExtractLarge(benchmark::State& s) { static const Buf b = read_file(kLarge); extract(s, b); }
BENCHMARK(BM_ExtractSmall)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ExtractMedium)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ExtractLarge)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ParseHostileShared)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ParseHostileSpread)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseManyImports)->Unit(benchmark::kMicrosecond);

// A program-like PE of about `size` bytes: code-like bytes, text, zero runs, a few
// hundred imports and some exports.
Buf synthetic_pe(std::size_t size) {
  using namespace vl::pe::testing;
  PeBuilder pb;
  // A fixed seed keeps the contents the same from run to run of one build, so timings can be
  // compared.
  std::uint32_t x = 17;
  // The generator relies on unsigned arithmetic wrapping modulo 2^32, so x must stay an unsigned
  // 32-bit type.
  auto next = [&] { return x = x * 1664525u + 1013904223u; };
  // Sets aside 4096 bytes for headers and tables. At 4096 or below the subtraction would leave
  // nothing or wrap around, so the body is then 1024 bytes; this is the case for the 4 KiB
  // argument.
  const std::size_t body = size > 4096 ? size - 4096 : 1024;
  // About 60% code and 30% text, with zeros taking whatever is left, so rounding loses no bytes: a
  // body of 1024 splits into 614, 307 and 103. The order matters, as data is sized from the two
  // before it.
  Buf code(body * 6 / 10), text(body * 3 / 10), data(body - code.size() - text.size(), 0);
  for (auto& b : code) b = static_cast<std::uint8_t>(next() >> 24) & ((next() & 3) ? 0xFF : 0x0F);
  const std::string words = "GetProcAddress C:\\Windows\\System32 https://example.org/update HKEY_CURRENT_USER MZ ";
  // Steps of seven take characters 0, 7, 14 and so on, so the section holds the letters of these
  // words but not the words in sequence. The i / 97 term shifts the pattern by one every 97 bytes
  // so that it does not simply repeat. Each character is printable, which makes the section one
  // long printable run.
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<std::uint8_t>(words[(i * 7 + i / 97) % words.size()]);
  pb.add_section(".text", code, 0x60000020);
  pb.add_section(".rdata", text, 0x40000040);
  pb.add_section(".data", data, 0xC0000040);
  std::vector<ImportDll> dlls;
  // Small files get few imports so that the tables do not swamp the body. With the ordinal import
  // added below, that is 5 per DLL and 20 in all, against 61 and 244 for larger files.
  const std::size_t per = size < 65536 ? 4 : 60;
  for (const char* dll : {"KERNEL32.dll", "USER32.dll", "ADVAPI32.dll", "ws2_32.dll"}) {
    ImportDll d{dll, {}};
    // The DLL name is appended so that no function name occurs under two DLLs, as in
    // "Function0KERNEL32.dll".
    for (std::size_t i = 0; i < per; ++i) d.functions.push_back(ImportFn{"Function" + std::to_string(i) + dll, {}});
    d.functions.push_back(ImportFn{"", static_cast<std::uint16_t>(7)});
    dlls.push_back(d);
  }
  pb.add_imports(dlls);
  std::vector<ExportName> exports;
  for (std::uint16_t i = 0; i < 40; ++i) exports.push_back(ExportName{"Export" + std::to_string(i), i});
  pb.add_exports(48, exports);
  return pb.build();
}

// Keeps each built file by size, since building 64 MiB again for every call of a benchmark
// function would be slow. A returned reference holds only until a call with a new size, because
// growing the vector moves the buffers; a benchmark should therefore ask once and finish with it
// before another size is built. There is no lock, so it must not be called from several threads.
const Buf& synthetic(std::size_t size) {
  static std::vector<std::pair<std::size_t, Buf>> cache;
  for (const auto& [s, b] : cache)
    if (s == size) return b;
  cache.emplace_back(size, synthetic_pe(size));
  return cache.back().second;
}

void BM_ExtractFeatures(benchmark::State& state) {
  const Buf& b = synthetic(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto v = vl::pe::extract_features(b);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * b.size()));
}
BENCHMARK(BM_ExtractFeatures)->Arg(4 << 10)->Arg(1 << 20)->Arg(16 << 20)->Arg(64 << 20)->Unit(benchmark::kMillisecond);

// Times one feature group on a cached synthetic file. The parse is done once before the loop, so a
// group is charged only for its own work; a failed parse reaches the function as a null pointer.
template <class F>
void group(benchmark::State& state, F f) {
  const Buf& b = synthetic(static_cast<std::size_t>(state.range(0)));
  const auto pe = vl::pe::pemin_parse(b);
  for (auto _ : state) {
    auto v = f(b, pe ? &*pe : nullptr);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * b.size()));
}
using vl::pe::Bytes;
using vl::pe::PeInfo;
// The lambda ignores the parse result but takes it anyway, so that every group fits the one call
// in group().
void BM_GroupByteHistogram(benchmark::State& s) { group(s, [](Bytes b, const PeInfo*) { return vl::pe::byte_histogram(b); }); }
void BM_GroupByteEntropy(benchmark::State& s) { group(s, [](Bytes b, const PeInfo*) { return vl::pe::byte_entropy_histogram(b); }); }
void BM_GroupStrings(benchmark::State& s) { group(s, [](Bytes b, const PeInfo*) { return vl::pe::string_features(b); }); }
// Parses afresh in each iteration and ignores the result group() prepared, so this is the parser's
// own cost, which the other groups leave out.
void BM_GroupParse(benchmark::State& s) { group(s, [](Bytes b, const PeInfo*) { return vl::pe::pemin_parse(b); }); }
// group() keeps a single return value per call, so the two groups are joined by adding their
// sizes; the sum itself means nothing.
void BM_GroupGeneralHeader(benchmark::State& s) {
  group(s, [](Bytes b, const PeInfo* p) { return vl::pe::general_features(b, p).size() + vl::pe::header_features(b, p).size(); });
}
void BM_GroupSections(benchmark::State& s) { group(s, [](Bytes b, const PeInfo* p) { return vl::pe::section_features(b, p); }); }
void BM_GroupImportsExports(benchmark::State& s) {
  group(s, [](Bytes b, const PeInfo* p) { return vl::pe::import_features(b, p).size() + vl::pe::export_features(b, p).size() + vl::pe::data_directory_features(b, p).size(); });
}
BENCHMARK(BM_GroupByteHistogram)->Arg(16 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GroupByteEntropy)->Arg(16 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GroupStrings)->Arg(16 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GroupParse)->Arg(16 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GroupGeneralHeader)->Arg(16 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GroupSections)->Arg(16 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GroupImportsExports)->Arg(16 << 20)->Unit(benchmark::kMicrosecond);

// Hostile and many-import layouts through the whole vector.
void BM_ExtractHostileShared(benchmark::State& s) { static const Buf b = hostile_imports(false); extract(s, b); }
void BM_ExtractHostileSpread(benchmark::State& s) { static const Buf b = hostile_imports(true); extract(s, b); }
void BM_ExtractManyImports(benchmark::State& s) { static const Buf b = many_imports(); extract(s, b); }
BENCHMARK(BM_ExtractHostileShared)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExtractHostileSpread)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExtractManyImports)->Unit(benchmark::kMillisecond);

// 4096 sections, each spanning most of a 16 MiB file.
void BM_ExtractOverlappingSections(benchmark::State& state) {
  // The lambda builds the file on the first call only; its 16 MiB fill and 4096 section entries
  // stay out of the timed loop.
  static const Buf b = [] {
    using namespace vl::pe::testing;
    PeBuilder pb;
    Buf body(16 << 20);
    std::uint32_t x = 5;
    // Takes the top byte because the low bits of a generator with a power-of-two modulus repeat
    // after short periods.
    for (auto& v : body) v = static_cast<std::uint8_t>((x = x * 1664525u + 1013904223u) >> 24);
    pb.add_section(".text", body);
    // 4095 sections here and .text above make the 4096.
    for (std::uint32_t i = 0; i < 4095; ++i) {
      SectionSpec s;
      // Only 100 distinct names occur, so many sections share one.
      s.name = "s" + std::to_string(i % 100);
      s.virtual_address = 0x2000000 + 0x1000 * i;
      s.virtual_size = 0;
      // Starts move up by 1024 while sizes shrink by 512, so no two sections cover the same range
      // and work done for one cannot simply be reused for another. Section 0 starts at 1024 with
      // 15728640 bytes; the last, i = 4094, starts at 4193280 with 13632512.
      s.raw_pointer = 0x400 + 1024 * i;
      s.raw_size = (15u << 20) - 512 * i;
      pb.sections.push_back(s);
    }
    return pb.build();
  }();
  for (auto _ : state) {
    auto v = vl::pe::extract_features(b);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * b.size()));
}
BENCHMARK(BM_ExtractOverlappingSections)->Unit(benchmark::kMillisecond);

// Each stage on the 23.7 MB toolchain DLL against a plain byte-histogram loop over the same
// bytes in the same run (speed_vs_ref = reference time / stage time).
std::uint64_t plain_histogram(const Buf& b) {
  // Four tables so that runs of one byte value do not wait on their own increments.
  std::uint32_t c[4][256] = {};
  std::size_t i = 0;
  for (; i + 4 <= b.size(); i += 4) {
    ++c[0][b[i]];
    ++c[1][b[i + 1]];
    ++c[2][b[i + 2]];
    ++c[3][b[i + 3]];
  }
  // Counts the up to three bytes left over: of 10 bytes, the loop above takes 8 and this one 2.
  for (; i < b.size(); ++i) ++c[0][b[i]];
  // Only the zero-byte count is returned, so without this the compiler could drop the counting of
  // the other 255 values and the reference would look too fast.
  benchmark::DoNotOptimize(c);
  return c[0][0] + c[1][0] + c[2][0] + c[3][0];
}
// Each lambda passed in is its own type and so gets its own instantiation, with its own static
// buffer and parse. Every benchmark using this therefore loads and parses the file once for
// itself, ahead of the timing.
template <class F>
void against_histogram(benchmark::State& state, F stage) {
  static const Buf b = read_file(kLarge);
  // Must come before the static parse below, so that a missing file is never parsed.
  if (b.empty()) {
    state.SkipWithError("input file missing");
    return;
  }
  static const auto pe = vl::pe::pemin_parse(b);
  // The reference goes first and the stage second; both closures read the same buffer, and
  // DoNotOptimize keeps their results from being discarded.
  vl::bench::paired(
      state, [&] { benchmark::DoNotOptimize(plain_histogram(b)); },
      [&] { benchmark::DoNotOptimize(stage(b, pe ? &*pe : nullptr)); }, double(b.size()));
}
// Ignores the parse made beforehand: extract_features gets the bytes alone, so the whole vector is
// timed from the raw file.
void BM_LargeVector(benchmark::State& s) {
  against_histogram(s, [](Bytes b, const PeInfo*) { return vl::pe::extract_features(b); });
}
void BM_LargeContentGroups(benchmark::State& s) {
  against_histogram(s, [](Bytes b, const PeInfo*) { return vl::pe::byte_features(b); });
}
void BM_LargeByteHistogram(benchmark::State& s) {
  against_histogram(s, [](Bytes b, const PeInfo*) { return vl::pe::byte_histogram(b); });
}
void BM_LargeByteEntropy(benchmark::State& s) {
  against_histogram(s, [](Bytes b, const PeInfo*) { return vl::pe::byte_entropy_histogram(b); });
}
void BM_LargeStrings(benchmark::State& s) {
  against_histogram(s, [](Bytes b, const PeInfo*) { return vl::pe::string_features(b); });
}
// Uses the parse made beforehand, so its cost is not part of the section figure.
void BM_LargeSections(benchmark::State& s) {
  against_histogram(s, [](Bytes b, const PeInfo* p) { return vl::pe::section_features(b, p); });
}
// Each iteration runs the reference as well as the stage, so the loop's own clock would mix the
// two; with manual time the library uses the time reported to it. MinTime asks for at least one
// second of it, which steadies the figures for a file this large.
BENCHMARK(BM_LargeVector)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_LargeContentGroups)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_LargeByteHistogram)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_LargeByteEntropy)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_LargeStrings)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_LargeSections)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace
