// The parser against real toolchain DLLs, compared with what binutils' objdump reports.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "engine/pe/pemin.h"

namespace vl::pe {
namespace {

// A path that cannot be opened yields an empty vector, not an error, so the caller checks that the
// file exists first.
std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Collects a shell command's standard output through a pipe. If popen fails the result is empty,
// and the command's exit status is dropped, so a missing tool looks the same as one that printed
// nothing.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  return out;
}

struct Listed {
  std::vector<std::string> imports;  // "dll:name" or "dll:#ordinal"
  std::vector<std::string> exports;
};

// Walks the text line by line while `where` remembers which table it is in and `dll` the last
// library seen, because a function line does not repeat its library's name.
Listed objdump_listing(const std::string& path) {
  Listed l;
  const std::string text = run("x86_64-w64-mingw32-objdump -p '" + path + "' 2>/dev/null");
  std::string dll;
  enum { None, Imports, Exports } where = None;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t eol = text.find('\n', pos);
    // A last line without a newline runs to the end of the text; pos then becomes size + 1, which
    // ends the loop.
    if (eol == std::string::npos) eol = text.size();
    const std::string line = text.substr(pos, eol - pos);
    pos = eol + 1;
    if (line.rfind("The Import Tables", 0) == 0) where = Imports;
    else if (line.rfind("The Export Tables", 0) == 0 || line.rfind("There is an export table", 0) == 0) where = None;
    else if (line.rfind("[Ordinal/Name Pointer] Table", 0) == 0) where = Exports;
    else if (!line.empty() && line[0] != '\t' && line[0] != ' ') {
      // An unindented line closes the export list. The import state stays on until another table
      // heading, since unrelated lines there fail the checks below.
      if (where == Exports) where = None;
    }
    if (where == Imports) {
      const auto at = line.find("DLL Name: ");
      if (at != std::string::npos) {
        // 10 is the length of "DLL Name: ", so the rest of the line is the library name.
        dll = line.substr(at + 10);
      } else if (line.size() > 1 && line[0] == '\t' && std::isxdigit(static_cast<unsigned char>(line[1]))) {
        // "\t<vma>\t <hint>  <name>"
        std::istringstream fields(line);
        std::string vma, hint, name;
        fields >> vma >> hint >> name;
        if (!hint.empty() && std::isdigit(static_cast<unsigned char>(hint[0])) && !name.empty())
          l.imports.push_back(dll + ":" + (name == "<none>" ? "#" + hint : name));
      }
    } else if (where == Exports && line.rfind("\t[", 0) == 0) {
      const auto close = line.find("] ");
      if (close != std::string::npos) l.exports.push_back(line.substr(close + 2));
    }
  }
  return l;
}

TEST(PeminRealFiles, MatchObjdump) {
  const char* candidates[] = {
      "/usr/lib/gcc/x86_64-w64-mingw32/12-posix/libgomp-1.dll",
      "/usr/lib/gcc/x86_64-w64-mingw32/12-posix/libstdc++-6.dll",
      "/usr/lib/gcc/x86_64-w64-mingw32/12-posix/libgcc_s_seh-1.dll",
      "/usr/lib/gcc/x86_64-w64-mingw32/12-posix/libgfortran-5.dll",
      "/usr/lib/gcc/x86_64-w64-mingw32/12-posix/libquadmath-0.dll",
      "/usr/x86_64-w64-mingw32/lib/libwinpthread-1.dll",
      "/usr/i686-w64-mingw32/lib/zlib1.dll",
  };
  int checked = 0;
  for (const char* path : candidates) {
    if (!std::filesystem::exists(path)) continue;
    const auto bytes = read_file(path);
    const auto pe = pemin_parse(bytes);
    ASSERT_TRUE(pe) << path;
    EXPECT_FALSE(pe->imports.truncated) << path;
    EXPECT_FALSE(pe->exports.truncated) << path;
    EXPECT_EQ(pe->imports.cost, 0u) << path;  // nothing read twice
    EXPECT_EQ(pe->exports.cost, 0u) << path;
    std::vector<std::string> imports;
    // Rebuilds objdump's flat list: a function with count 3 is inserted three times. The lists are
    // compared unsorted, so descriptor and table order matter.
    for (const ImportDescriptor& d : pe->imports.descriptors)
      for (const PeImport& i : pe->imports.functions_of(pe->imports.tables[d.table]))
        imports.insert(imports.end(), i.count,
                       text_of(bytes, d.dll) + ":" +
                           (i.name.size ? text_of(bytes, i.name) : "#" + std::to_string(i.ordinal)));
    std::vector<std::string> exports;
    for (const PeExportName& e : pe->exports.named) exports.push_back(text_of(bytes, e.name));
    const Listed want = objdump_listing(path);
    if (want.imports.empty()) continue;  // objdump missing or unreadable output
    EXPECT_EQ(imports, want.imports) << path;
    // Both export lists are sorted before comparing, so order is ignored but a missing or repeated
    // name still shows.
    std::sort(exports.begin(), exports.end());
    std::vector<std::string> want_exports = want.exports;
    std::sort(want_exports.begin(), want_exports.end());
    EXPECT_EQ(exports, want_exports) << path;
    ++checked;
  }
  // Reached when no file got as far as both comparisons, so the test is marked skipped instead of
  // passing on nothing.
  if (checked == 0) GTEST_SKIP() << "no mingw DLLs or objdump on this machine";
  RecordProperty("files", checked);
}

}  // namespace
}  // namespace vl::pe
