/*
 * Holds the current version, allow set and block set behind one lock, and builds the first record
 * from the stored copy. Each reader call takes the shared lock for itself, so two calls in a row
 * can fall on either side of a replace; counts() returns three numbers that belong together.
 * Loading at start returns an empty record at version 0 when no usable copy is stored, so the
 * result is not null.
 */
#include "engine/definitions/live_definitions.h"

#include <fmt/format.h>

#include <mutex>
#include <string>
#include <utility>

namespace vl::definitions {

LiveDefinitions::LiveDefinitions(std::uint64_t version, HashSet allow, HashSet block)
    : version_(version), allow_(std::move(allow)), block_(std::move(block)) {}

std::uint64_t LiveDefinitions::version() const {
  std::shared_lock lock(mutex_);
  return version_;
}

bool LiveDefinitions::allows(std::string_view sha256) const {
  std::shared_lock lock(mutex_);
  return allow_.find(sha256) != allow_.end();
}

bool LiveDefinitions::blocks(std::string_view sha256) const {
  std::shared_lock lock(mutex_);
  return block_.find(sha256) != block_.end();
}

LiveDefinitions::Counts LiveDefinitions::counts() const {
  std::shared_lock lock(mutex_);
  return Counts{version_, allow_.size(), block_.size()};
}

void LiveDefinitions::replace(std::uint64_t version, HashSet allow, HashSet block) {
  {
    std::unique_lock lock(mutex_);
    version_ = version;
    // Swapping leaves the old sets in the parameters, which keeps their destruction out of the
    // exclusive hold.
    allow_.swap(allow);
    block_.swap(block);
  }
  // `allow` and `block` now hold the old sets and are freed here, outside the lock.
}

std::shared_ptr<LiveDefinitions> load_definitions_at_start(const std::filesystem::path& file,
                                                           std::string_view key_hex, std::FILE* out,
                                                           std::FILE* err) {
  auto defs = load_stored_definitions(file, key_hex, err);
  std::string line;
  std::shared_ptr<LiveDefinitions> live;
  if (!defs) {
    line = "definitions: none stored yet (shipped lists only)\n";
    live = std::make_shared<LiveDefinitions>();
  } else {
    // The sizes have to be read before the next statement moves the sets away.
    line = fmt::format("definitions: v{} loaded ({} allow, {} block)\n", defs->version, defs->allow.size(),
                       defs->block.size());
    live = std::make_shared<LiveDefinitions>(defs->version, std::move(defs->allow), std::move(defs->block));
  }
  // A null `out` drops the line but still loads.
  if (out) {
    std::fwrite(line.data(), 1, line.size(), out);
    std::fflush(out);
  }
  return live;
}

std::shared_ptr<LiveDefinitions> load_definitions_at_start() {
  return load_definitions_at_start(stored_definitions_path(), builtin_definitions_key(), stdout, stderr);
}

}  // namespace vl::definitions
