// libFuzzer target: the PE parser on arbitrary bytes, with its bounds checked.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "engine/pe/pemin.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const vl::pe::Bytes bytes(data, size);
  const auto pe = vl::pe::pemin_parse(bytes);
  if (!pe) return 0;
  // The name work allowed for a file grows from its size; imports and exports are each held to it
  // separately.
  const std::uint64_t budget = vl::pe::name_budget(size);
  if (pe->imports.cost > budget || pe->exports.cost > budget) std::abort();
  if (pe->data_directories.size() > 16 || pe->sections.size() > 4096) std::abort();
  // Work and records within the file's size and the units charged (see pemin.h).
  const auto& im = pe->imports;
  // Thunks take 8 bytes in PE32+ and 4 otherwise. A 1024-byte PE32+ file thus allows 128 records,
  // plus those paid for through cost.
  const std::uint64_t width = pe->optional && pe->optional->magic == 0x20B ? 8 : 4;
  const std::uint64_t records = size / width + im.cost / vl::pe::kImportRecordCost;
  if (im.work.entries_read > records + 1 || im.functions.size() > records) std::abort();
  if (im.work.name_bytes_read > size + im.cost + vl::pe::kMaxNameBytes + 1) std::abort();
  if (pe->exports.work.name_bytes_read > size + pe->exports.cost + vl::pe::kMaxNameBytes + 1) std::abort();
  if (im.descriptors.size() > vl::pe::kMaxImportDescriptors || im.tables.size() > im.descriptors.size()) std::abort();
  std::uint64_t count = 0;
  for (const auto& d : im.descriptors) {
    // Must come before the table is indexed on the next line.
    if (d.table >= im.tables.size()) std::abort();
    // Descriptors may share a table, which then counts once for each: two using a table of 10
    // entries add 20.
    count += im.tables[d.table].entries;
    if (vl::pe::text_of(bytes, d.dll).size() > 3 * vl::pe::kMaxNameBytes) std::abort();
  }
  if (count != im.count) std::abort();
  for (const auto& t : im.tables) {
    // Widened to 64 bits so that a large first cannot wrap the sum past the check.
    if (std::uint64_t{t.first} + t.size > im.functions.size()) std::abort();
    std::uint64_t entries = 0;
    // One function record can stand for several entries, so the counts are summed instead of the
    // records.
    for (const auto& f : im.functions_of(t)) entries += f.count;
    if (entries != t.entries || t.entries > vl::pe::kMaxThunksPerDescriptor) std::abort();
  }
  for (const auto& e : pe->exports.named) {
    if (e.slot >= pe->exports.slot_count) std::abort();
    if (vl::pe::text_of(bytes, e.name).size() > 3 * vl::pe::kMaxNameBytes) std::abort();
  }
  return 0;
}
