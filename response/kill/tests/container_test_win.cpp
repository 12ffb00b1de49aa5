// A tree in a job object: this program, started again as a member (held until it is in the job),
// starts a child of its own; the child is in the job without being put there, and the container
// kill (TerminateJobObject) ends both and leaves the job empty. The roles of the started copies
// are chosen by an environment variable; run as a test, JobMember.Role has nothing to do.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <set>
#include <string>

#include "response/kill/container.h"

using namespace vl::response;

namespace {

constexpr wchar_t kRoleVar[] = L"VL_JOB_TEST_ROLE";

std::wstring self_path() {
  wchar_t buf[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
  return std::wstring(buf, n);
}

// Starts this program in `role`; its handles come back in `pi`.
bool start_copy(const wchar_t* role, DWORD flags, PROCESS_INFORMATION& pi) {
  std::wstring cmd = L"\"" + self_path() + L"\" --gtest_filter=JobMember.Role";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  SetEnvironmentVariableW(kRoleVar, role);
  BOOL ok = CreateProcessW(self_path().c_str(), cmd.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr, &si, &pi);
  SetEnvironmentVariableW(kRoleVar, nullptr);
  return ok != 0;
}

std::wstring role() {
  wchar_t buf[32];
  DWORD n = GetEnvironmentVariableW(kRoleVar, buf, 32);
  return n > 0 && n < 32 ? std::wstring(buf, n) : std::wstring();
}

}  // namespace

// The started copies' work: the member starts the child and waits; the child waits.
TEST(JobMember, Role) {
  std::wstring r = role();
  if (r == L"member") {
    PROCESS_INFORMATION pi{};
    if (!start_copy(L"child", 0, pi)) ExitProcess(3);
    Sleep(INFINITE);
  }
  if (r == L"child") Sleep(INFINITE);
}

TEST(JobContainer, ChildOfAMemberIsInTheJobAndTheKillEndsBoth) {
  auto host = system_containers();
  auto job = host->create("wine-test");
  ASSERT_TRUE(job);
  EXPECT_EQ(job->name(), "tree-wine-test");

  PROCESS_INFORMATION member{};
  ASSERT_TRUE(start_copy(L"member", CREATE_SUSPENDED, member));
  // Held before its first instruction, as an exec held for its verdict.
  ASSERT_TRUE(job->add({member.dwProcessId, std::nullopt}));
  ASSERT_EQ(ResumeThread(member.hThread), 1u);
  EXPECT_EQ(host->container_of(member.dwProcessId), job->name());

  // The member's child appears in the job by the system's rule.
  std::vector<SnapshotEntry> members;
  for (int i = 0; i < 2000 && members.size() < 2; ++i) {
    members = job->members();
    if (members.size() < 2) Sleep(10);
  }
  ASSERT_EQ(members.size(), 2u);
  std::uint32_t child = members[0].pid == member.dwProcessId ? members[1].pid : members[0].pid;
  EXPECT_NE(child, member.dwProcessId);
  EXPECT_EQ(host->container_of(child), job->name());
  HANDLE child_handle = OpenProcess(SYNCHRONIZE, FALSE, child);
  ASSERT_TRUE(child_handle);

  KillReport r = kill_container(*job, KillOptions{false});
  EXPECT_TRUE(r.all_ended);
  std::set<std::uint32_t> listed;
  for (const auto& e : r.entries) {
    EXPECT_TRUE(listed.insert(e.pid).second) << e.pid;
    EXPECT_EQ(e.outcome, KillOutcome::Killed) << e.pid;
  }
  EXPECT_EQ(listed, (std::set<std::uint32_t>{member.dwProcessId, child}));
  EXPECT_EQ(WaitForSingleObject(member.hProcess, 5000), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(child_handle, 5000), WAIT_OBJECT_0);
  EXPECT_TRUE(job->members().empty());
  CloseHandle(child_handle);
  CloseHandle(member.hThread);
  CloseHandle(member.hProcess);
}
