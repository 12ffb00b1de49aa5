#pragma once
// The SHA-256 hashes of images killed as ransomware: a relaunch of one is denied while the
// behavioural response is armed. Written by the response, read by every verdict.
#include <mutex>
#include <shared_mutex>

#include "common/shared_mutex.h"
#include <string>
#include <unordered_set>

namespace vlsvc {

class RespawnSet {
 public:
  // True when the hash was not in the set yet.
  bool insert(const std::string& sha256) {
    std::unique_lock lock(mutex_);
    return hashes_.insert(sha256).second;
  }
  bool contains(const std::string& sha256) const {
    std::shared_lock lock(mutex_);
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

}  // namespace vlsvc
