// Model text loader: any bytes must load or fail cleanly; a loaded model must score without
// reading outside the vector, for vectors shorter and longer than its feature count.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "engine/model/lgbm.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto m = vl::model::lgbm_parse(text);
  if (!m) {
    (void)m.error().text();
    return 0;
  }
  const std::size_t n = m->trees().size();
  for (std::size_t i = 0; i < n && i < 4; ++i) (void)vl::model::tree_value(m->trees()[i], std::vector<double>(3, 0.5));
  const std::vector<float> empty, small(3, 0.25f), wide(64, -1.0f);
  (void)vl::model::lgbm_predict(*m, empty);
  (void)vl::model::lgbm_predict(*m, small);
  (void)vl::model::lgbm_predict(*m, wide);
  (void)vl::model::lgbm_raw_score(*m, std::vector<double>(5, 1e-36));
  return 0;
}
