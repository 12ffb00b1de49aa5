#pragma once
// The SHA-256 hashes of images killed as ransomware: a relaunch of one is denied while the
// behavioural response is armed. Written by the response, read by every verdict.
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "common/shared_mutex.h"
#include <string>
#include <unordered_set>
#include <vector>

namespace vl::response {

class RespawnSet {
 public:
  // True when the hash was not in the set yet.
  bool insert(const std::string& sha256) {
    std::unique_lock lock(mutex_);
    return hashes_.insert(sha256).second;
  }
  // Adds every hash under one exclusive lock; how many were not in the set yet. The caller
  // computes the hashes first, so the lookups of the verdicts never wait for hashing.
  std::size_t insert_all(const std::vector<std::string>& sha256s) {
    std::unique_lock lock(mutex_);
    std::size_t fresh = 0;
    for (const auto& h : sha256s) fresh += hashes_.insert(h).second ? 1 : 0;
    return fresh;
  }
  bool contains(const std::string& sha256) const {
    std::shared_lock lock(mutex_);
    return hashes_.count(sha256) != 0;
  }
  // A lookup that does not wait: nothing while a writer holds the lock.
  std::optional<bool> try_contains(const std::string& sha256) const {
    std::shared_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    return hashes_.count(sha256) != 0;
  }
  std::size_t size() const {
    std::shared_lock lock(mutex_);
    return hashes_.size();
  }

 private:
  mutable vl::SharedMutex mutex_;
  std::unordered_set<std::string> hashes_;
};

}  // namespace vl::response
