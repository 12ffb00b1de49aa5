#pragma once
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace vl::trust {

// Per-hash memory of signature outcomes (SHA-256 text -> trusted), shared by threads. Holds at
// most kCapacity entries; when full, new outcomes are not stored.
class TrustCache {
 public:
  static constexpr std::size_t kCapacity = 8192;
  std::optional<bool> lookup(const std::string& sha256) const;
  void store(const std::string& sha256, bool trusted);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, bool> map_;
};

}  // namespace vl::trust
