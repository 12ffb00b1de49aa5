// Tree containers on Windows: one unnamed job object per tree. Breakaway is never allowed (the
// job's limits carry neither JOB_OBJECT_LIMIT_BREAKAWAY_OK nor JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK),
// so every process a member creates is in the job; a process that is already in another job is
// nested (Windows 8 and later). Freezing limits the job to the processes it has (a process
// created in it is ended at once) and suspends them; the kill is TerminateJobObject, and the job
// is empty when its accounting shows no active process. The job is closed without
// JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE: a tree that was never killed goes on when the service ends.
#include <windows.h>

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "common/os_error.h"
#include "response/kill/container.h"

namespace vl::response {
namespace {

std::optional<std::uint64_t> created_at(HANDLE h) {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!GetProcessTimes(h, &created, &exited, &kernel, &user)) return std::nullopt;
  return (std::uint64_t(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

class JobContainer final : public TreeContainer {
 public:
  JobContainer(HANDLE job, std::string name) : job_(job), name_(std::move(name)) {}
  ~JobContainer() override { CloseHandle(job_); }

  const std::string& name() const override { return name_; }
  HANDLE handle() const { return job_; }

  bool add(const ProcessRef& p) override {
    // Never the idle or system process, nor this service itself, whoever asks.
    if (p.pid == 0 || p.pid == 4 || p.pid == GetCurrentProcessId()) return false;
    HANDLE h = OpenProcess(PROCESS_SET_QUOTA | PROCESS_TERMINATE | PROCESS_QUERY_INFORMATION, FALSE, p.pid);
    if (!h) return false;
    bool ok = false;
    auto t = created_at(h);
    BOOL in = FALSE;
    if (t && (!p.start_time || *t == *p.start_time)) {
      ok = (IsProcessInJob(h, job_, &in) && in) || AssignProcessToJobObject(job_, h);
    }
    CloseHandle(h);
    return ok;
  }

  bool freeze(std::chrono::milliseconds limit) override {
    JOBOBJECT_BASIC_LIMIT_INFORMATION info{};
    info.LimitFlags = JOB_OBJECT_LIMIT_ACTIVE_PROCESS;
    info.ActiveProcessLimit = 1;  // below what it has: no process created in it survives
    bool limited = SetInformationJobObject(job_, JobObjectBasicLimitInformation, &info, sizeof info) != 0;
    std::vector<ProcessRef> refs;
    for (DWORD pid : ids()) refs.push_back({pid, std::nullopt});
    system_process_api().suspend(refs, limit);
    return limited;
  }

  std::vector<SnapshotEntry> members() override {
    std::vector<DWORD> pids = ids();
    std::vector<SnapshotEntry> out;
    if (pids.empty()) return out;
    for (SnapshotEntry& e : system_process_api().snapshot()) {
      if (std::find(pids.begin(), pids.end(), DWORD(e.pid)) != pids.end()) out.push_back(std::move(e));
    }
    return out;
  }

  bool kill() override { return TerminateJobObject(job_, 1) != 0; }

  bool wait_empty(std::chrono::milliseconds limit) override {
    const ULONGLONG deadline = GetTickCount64() + ULONGLONG(limit.count());
    for (;;) {
      JOBOBJECT_BASIC_ACCOUNTING_INFORMATION acc{};
      if (QueryInformationJobObject(job_, JobObjectBasicAccountingInformation, &acc, sizeof acc, nullptr) &&
          acc.ActiveProcesses == 0)
        return true;
      if (GetTickCount64() >= deadline) return false;
      Sleep(1);
    }
  }

 private:
  // The ids of the processes in the job now.
  std::vector<DWORD> ids() const {
    std::size_t room = 64;
    for (int attempt = 0; attempt < 8; ++attempt) {
      std::vector<ULONG_PTR> buf(sizeof(JOBOBJECT_BASIC_PROCESS_ID_LIST) / sizeof(ULONG_PTR) + room + 1);
      auto* list = reinterpret_cast<JOBOBJECT_BASIC_PROCESS_ID_LIST*>(buf.data());
      BOOL ok = QueryInformationJobObject(job_, JobObjectBasicProcessIdList, list, DWORD(buf.size() * sizeof(ULONG_PTR)),
                                          nullptr);
      if (!ok && GetLastError() != ERROR_MORE_DATA) return {};
      if (ok && list->NumberOfProcessIdsInList >= list->NumberOfAssignedProcesses) {
        std::vector<DWORD> out;
        for (DWORD i = 0; i < list->NumberOfProcessIdsInList; ++i) out.push_back(DWORD(list->ProcessIdList[i]));
        return out;
      }
      room = std::max<std::size_t>(room * 2, std::size_t(list->NumberOfAssignedProcesses) + 64);
    }
    return {};
  }

  HANDLE job_;
  std::string name_;
};

class JobHost final : public ContainerHost {
 public:
  explicit JobHost(std::function<void(std::string_view)> log) : log_(std::move(log)) {}

  std::shared_ptr<TreeContainer> create(std::string_view key) override {
    HANDLE job = CreateJobObjectW(nullptr, nullptr);  // unnamed: no other program can open it by name
    if (!job) {
      say_once(fmt::format("cannot create a job object ({})", vl::last_os_error_text()));
      return nullptr;
    }
    auto c = std::make_shared<JobContainer>(job, "tree-" + std::string(key));
    std::lock_guard lock(mutex_);
    std::erase_if(jobs_, [](const std::weak_ptr<JobContainer>& w) { return w.expired(); });
    jobs_.push_back(c);
    return c;
  }

  std::optional<std::string> container_of(std::uint32_t pid) override {
    std::vector<std::shared_ptr<JobContainer>> jobs;
    {
      std::lock_guard lock(mutex_);
      for (const auto& w : jobs_)
        if (auto j = w.lock()) jobs.push_back(std::move(j));
    }
    if (jobs.empty()) return std::nullopt;
    // IsProcessInJob asks for the full query right (Wine holds to that; Windows takes either).
    HANDLE h = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, pid);
    if (!h) h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!h) return std::nullopt;
    std::optional<std::string> found;
    for (const auto& j : jobs) {
      BOOL in = FALSE;
      if (IsProcessInJob(h, j->handle(), &in) && in) {
        found = j->name();
        break;
      }
    }
    CloseHandle(h);
    return found;
  }

 private:
  void say_once(const std::string& why) {
    std::lock_guard lock(mutex_);
    if (said_) return;
    said_ = true;
    say_no_containment(log_, why);
  }

  std::function<void(std::string_view)> log_;
  std::mutex mutex_;
  bool said_ = false;
  std::vector<std::weak_ptr<JobContainer>> jobs_;
};

}  // namespace

std::shared_ptr<ContainerHost> system_containers(std::function<void(std::string_view)> log) {
  static std::shared_ptr<ContainerHost> host = std::make_shared<JobHost>(std::move(log));
  return host;
}

// Job objects go with the last handle to them, the service's own at its end.
void release_system_containers() {}

}  // namespace vl::response
