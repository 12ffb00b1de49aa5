// Parse time of the PE parser on small, medium and large real PEs and on hostile files.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "pemin.h"

namespace {

using Buf = std::vector<std::uint8_t>;

Buf read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void put32(Buf& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// A PE32+ whose import table is 4096 descriptors sharing one 65536-entry thunk table
// whose entries all name one long unterminated string.
// With `short_names` every thunk names the empty text, the cheapest record to charge.
Buf hostile_imports(bool short_names) {
  const std::uint32_t va = 0x1000, raw = 0x200;
  const std::uint32_t thunks = 4097 * 20, hint = thunks + 65537 * 8, dll = hint + 2 + 40000;
  Buf b(raw + dll + 40000, 'A');
  std::fill(b.begin(), b.begin() + raw, 0);
  b[0] = 'M', b[1] = 'Z';
  put32(b, 0x3C, 0x40);
  put32(b, 0x40, 0x4550);
  b[0x44] = 0x64, b[0x45] = 0x86;  // AMD64
  b[0x46] = 1;                     // one section
  b[0x54] = 0xF0;                  // SizeOfOptionalHeader
  const std::size_t o = 0x58;
  b[o] = 0x0B, b[o + 1] = 0x02;
  put32(b, o + 108, 16);
  put32(b, o + 112 + 8, va);  // import directory
  put32(b, o + 112 + 12, 20);
  const std::size_t s = o + 0xF0;
  put32(b, s + 8, dll + 40000);
  put32(b, s + 12, va);
  put32(b, s + 16, dll + 40000);
  put32(b, s + 20, raw);
  for (std::uint32_t k = 0; k < 4096; ++k) {
    put32(b, raw + 20 * k, va + thunks);
    put32(b, raw + 20 * k + 12, va + dll);
    put32(b, raw + 20 * k + 16, va + thunks);
  }
  std::fill(b.begin() + raw + 20 * 4096, b.begin() + raw + 20 * 4097, 0);
  for (std::uint32_t t = 0; t < 65536; ++t) {
    put32(b, raw + thunks + 8 * t, va + hint);
    put32(b, raw + thunks + 8 * t + 4, 0);
  }
  std::fill(b.begin() + raw + thunks + 8 * 65536, b.begin() + raw + thunks + 8 * 65537, 0);
  if (short_names) {
    b[raw + hint + 2] = 0;
    b[raw + dll + 8] = 0;
  }
  return b;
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
    auto pe = vl::pe::pemin_parse(b);
    benchmark::DoNotOptimize(pe);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * b.size()));
  state.counters["file_bytes"] = static_cast<double>(b.size());
}

void BM_ParseSmall(benchmark::State& s) { static const Buf b = read_file(kSmall); parse(s, b); }
void BM_ParseMedium(benchmark::State& s) { static const Buf b = read_file(kMedium); parse(s, b); }
void BM_ParseLarge(benchmark::State& s) { static const Buf b = read_file(kLarge); parse(s, b); }
void BM_ParseHostileLongNames(benchmark::State& s) { static const Buf b = hostile_imports(false); parse(s, b); }
void BM_ParseHostileEmptyNames(benchmark::State& s) { static const Buf b = hostile_imports(true); parse(s, b); }

BENCHMARK(BM_ParseSmall);
BENCHMARK(BM_ParseMedium);
BENCHMARK(BM_ParseLarge);
BENCHMARK(BM_ParseHostileLongNames);
BENCHMARK(BM_ParseHostileEmptyNames);

}  // namespace
