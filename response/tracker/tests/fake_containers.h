#pragma once
// Made-up tree containers over a made-up process table: a process is in the container it was
// added to (or that a test puts it in, as the kernel would put a child), the kill removes the
// members from the table unless the test says they do not end, and every step is logged.
#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "response/kill/container.h"

namespace vl::response::tracker::testing {

class FakeContainers;

class FakeContainer final : public TreeContainer {
 public:
  FakeContainer(FakeContainers& host, std::string name) : host_(host), name_(std::move(name)) {}
  const std::string& name() const override { return name_; }
  bool add(const ProcessRef& p) override;
  bool freeze(std::chrono::milliseconds) override {
    steps.push_back("freeze");
    return true;
  }
  std::vector<SnapshotEntry> members() override;
  bool kill() override;
  bool wait_empty(std::chrono::milliseconds) override {
    steps.push_back("wait");
    return listed().empty();
  }

  void release() override;

  std::vector<std::string> steps;
  std::vector<ProcessRef> added;

 private:
  std::vector<SnapshotEntry> listed() const;
  FakeContainers& host_;
  std::string name_;
};

class FakeContainers final : public ContainerHost {
 public:
  explicit FakeContainers(std::vector<SnapshotEntry>* table = nullptr) : table(table) {}
  std::shared_ptr<TreeContainer> create(std::string_view key) override {
    if (refuse_create) return nullptr;
    auto c = std::make_shared<FakeContainer>(*this, "tree-" + std::string(key));
    made.push_back(c);
    return c;
  }
  bool asker_runs_image() const override { return asker_runs; }
  std::optional<std::string> container_of(std::uint32_t pid) override {
    auto it = where.find(pid);
    if (it == where.end()) return std::nullopt;
    return it->second;
  }

  std::vector<SnapshotEntry>* table;       // the processes that run (may be null)
  std::map<std::uint32_t, std::string> where;  // the container of each process in one
  std::vector<std::shared_ptr<FakeContainer>> made;
  std::vector<std::uint32_t> refuse_add;  // processes that cannot be moved in
  bool refuse_create = false;
  bool asker_runs = false;  // as on Linux: the asker of a verdict runs the image
  bool members_end = true;  // whether the kill ends the members
};

inline bool FakeContainer::add(const ProcessRef& p) {
  added.push_back(p);
  if (std::count(host_.refuse_add.begin(), host_.refuse_add.end(), p.pid)) return false;
  host_.where[p.pid] = name_;
  return true;
}

inline std::vector<SnapshotEntry> FakeContainer::listed() const {
  std::vector<SnapshotEntry> out;
  if (!host_.table) return out;
  for (const SnapshotEntry& e : *host_.table) {
    auto it = host_.where.find(e.pid);
    if (it != host_.where.end() && it->second == name_) out.push_back(e);
  }
  return out;
}

inline std::vector<SnapshotEntry> FakeContainer::members() {
  steps.push_back("members");
  return listed();
}

inline void FakeContainer::release() {
  steps.push_back("release");
  std::erase_if(host_.where, [&](const auto& kv) { return kv.second == name_; });
}

inline bool FakeContainer::kill() {
  steps.push_back("kill");
  if (host_.members_end && host_.table) {
    std::erase_if(*host_.table, [&](const SnapshotEntry& e) {
      auto it = host_.where.find(e.pid);
      return it != host_.where.end() && it->second == name_;
    });
  }
  return true;
}

}  // namespace vl::response::tracker::testing
