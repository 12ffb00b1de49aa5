#pragma once
// The service's live signed definitions: version, allow set and block set behind one
// reader-writer lock. Built once from the stored copy at start; the definitions refresh is its
// only writer and swaps all three fields in one hold, so a reader sees the old or the new
// definitions, never a mixture.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <shared_mutex>

#include "common/shared_mutex.h"
#include <string_view>

#include "engine/definitions/definitions.h"

namespace vl::definitions {

class LiveDefinitions {
 public:
  struct Counts {
    std::uint64_t version = 0;
    std::size_t allow = 0;
    std::size_t block = 0;
  };

  LiveDefinitions() = default;
  LiveDefinitions(std::uint64_t version, HashSet allow, HashSet block);
  LiveDefinitions(const LiveDefinitions&) = delete;
  LiveDefinitions& operator=(const LiveDefinitions&) = delete;

  // One look-up each, under the read lock.
  std::uint64_t version() const;
  bool allows(std::string_view sha256) const;
  bool blocks(std::string_view sha256) const;
  Counts counts() const;

  // Calls f(version, allow, block) under the read lock; f must not call back into this record.
  template <class F>
  auto read(F&& f) const {
    std::shared_lock lock(mutex_);
    return f(version_, static_cast<const HashSet&>(allow_), static_cast<const HashSet&>(block_));
  }

  // Moves the new sets in under the write lock; the old sets are freed after it is released.
  void replace(std::uint64_t version, HashSet allow, HashSet block);
  void replace(Definitions&& defs) { replace(defs.version, std::move(defs.allow), std::move(defs.block)); }

 private:
  mutable vl::SharedMutex mutex_;
  std::uint64_t version_ = 0;
  HashSet allow_;
  HashSet block_;
};

// Loads the stored copy with the built-in key and prints on standard output either
// "definitions: none stored yet (shipped lists only)" or
// "definitions: v{} loaded ({} allow, {} block)" (a rejected copy prints its own line on
// standard error first).
std::shared_ptr<LiveDefinitions> load_definitions_at_start();
std::shared_ptr<LiveDefinitions> load_definitions_at_start(const std::filesystem::path& file,
                                                           std::string_view key_hex, std::FILE* out,
                                                           std::FILE* err);

}  // namespace vl::definitions
