// libFuzzer target: the whole feature vector on arbitrary bytes.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "engine/pe/feature_vector.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const vl::pe::FeatureVector v = vl::pe::extract_features(vl::pe::Bytes(data, size));
  for (float f : v)
    if (!std::isfinite(f)) std::abort();
  return 0;
}
