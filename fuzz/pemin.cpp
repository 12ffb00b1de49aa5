// libFuzzer target: the PE parser on arbitrary bytes, with its bounds checked.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "engine/pe/pemin.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const vl::pe::Bytes bytes(data, size);
  const auto pe = vl::pe::pemin_parse(bytes);
  if (!pe) return 0;
  const std::uint64_t budget = vl::pe::name_budget(size);
  if (pe->imports.cost > budget || pe->exports.cost > budget) std::abort();
  if (pe->data_directories.size() > 16 || pe->sections.size() > 4096) std::abort();
  std::size_t total = 0;
  for (const auto& lib : pe->imports.libraries) total += vl::pe::text_of(bytes, lib).size();
  for (const auto& imp : pe->imports.entries) {
    if (imp.library >= pe->imports.libraries.size()) std::abort();
    total += vl::pe::text_of(bytes, imp.name).size();
  }
  for (const auto& e : pe->exports.named) {
    if (e.slot >= pe->exports.slot_count) std::abort();
    total += vl::pe::text_of(bytes, e.name).size();
  }
  for (const auto& s : pe->sections) total += s.name.size();
  return total == 0 ? 0 : 0;
}
