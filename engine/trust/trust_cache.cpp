/*
 * Remembers one outcome per hash, each method holding the mutex while it touches the map.
 */
#include "engine/trust/trust_cache.h"

namespace vl::trust {

std::optional<bool> TrustCache::lookup(const std::string& sha256) const {
  std::lock_guard lock(mutex_);
  auto it = map_.find(sha256);
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

void TrustCache::store(const std::string& sha256, bool trusted) {
  std::lock_guard lock(mutex_);
  // When full, a hash already held can still change its outcome, as that adds no entry.
  if (map_.size() >= kCapacity && !map_.count(sha256)) return;
  map_[sha256] = trusted;
}

std::size_t TrustCache::size() const {
  std::lock_guard lock(mutex_);
  return map_.size();
}

}  // namespace vl::trust
