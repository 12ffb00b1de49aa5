// The process table from a Toolhelp snapshot; suspension (NtSuspendProcess) and termination
// through a process handle whose creation time is checked first, so that a later holder of the
// id is never touched.
#include <windows.h>
#include <tlhelp32.h>

#include <algorithm>

#include "common/case_fold.h"
#include "common/text.h"
#include "response/kill/kill.h"

namespace vl::response {
namespace {

std::optional<std::uint64_t> creation_time(HANDLE h) {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!GetProcessTimes(h, &created, &exited, &kernel, &user)) return std::nullopt;
  return (std::uint64_t(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

std::string wide_text(const wchar_t* s, std::size_t n) {
  return vl::utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(s), n));
}

std::string lower_ascii_path(std::string s) {
  std::replace(s.begin(), s.end(), '/', '\\');
  return vl::unicode_lower(s);
}

// ntdll's NtSuspendProcess (no import library declares it); null when it cannot be found.
using NtSuspendProcessFn = LONG(NTAPI*)(HANDLE);
NtSuspendProcessFn nt_suspend_process() {
  static NtSuspendProcessFn fn = [] {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll ? reinterpret_cast<NtSuspendProcessFn>(reinterpret_cast<void*>(GetProcAddress(ntdll, "NtSuspendProcess")))
                 : nullptr;
  }();
  return fn;
}

class WinProcessApi : public ProcessApi {
 public:
  std::vector<SnapshotEntry> snapshot() override {
    std::vector<SnapshotEntry> out;
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE) return out;
    PROCESSENTRY32W pe{};
    pe.dwSize = sizeof pe;
    for (BOOL ok = Process32FirstW(snap, &pe); ok; ok = Process32NextW(snap, &pe)) {
      SnapshotEntry e;
      std::size_t len = 0;
      while (len < MAX_PATH && pe.szExeFile[len]) ++len;
      e.exe_name = wide_text(pe.szExeFile, len);
      e.pid = pe.th32ProcessID;
      e.parent_pid = pe.th32ParentProcessID;
      if (e.pid != 0 && e.pid != 4) {
        HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, e.pid);
        if (h) {
          wchar_t buf[MAX_PATH];
          DWORD n = MAX_PATH;
          if (QueryFullProcessImageNameW(h, 0, buf, &n) && n > 0) e.image_path = wide_text(buf, n);
          e.start_time = creation_time(h);
          CloseHandle(h);
        }
      }
      out.push_back(std::move(e));
    }
    CloseHandle(snap);
    return out;
  }

  // The handle must let the creation time be read: a process is terminated only once its start
  // time has been checked (against the recorded one, when given), never by its id alone.
  KillOutcome terminate(std::uint32_t pid, std::optional<std::uint64_t> start_time) override {
    HANDLE h = OpenProcess(PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!h) return GetLastError() == ERROR_INVALID_PARAMETER ? KillOutcome::AlreadyExited : KillOutcome::OpenFailed;
    auto t = creation_time(h);
    if (!t) {
      CloseHandle(h);
      return KillOutcome::OpenFailed;
    }
    if (start_time && *t != *start_time) {
      CloseHandle(h);
      return KillOutcome::AlreadyExited;
    }
    BOOL ok = TerminateProcess(h, 1);
    CloseHandle(h);
    return ok ? KillOutcome::Killed : KillOutcome::TerminateFailed;
  }

  // Suspension takes effect as each thread returns from the kernel; a child being created is in
  // the next snapshot. Nothing to wait for here.
  void suspend(const std::vector<ProcessRef>& processes, std::chrono::milliseconds) override {
    NtSuspendProcessFn fn = nt_suspend_process();
    if (!fn) return;
    for (const auto& p : processes) {
      HANDLE h = OpenProcess(PROCESS_SUSPEND_RESUME | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, p.pid);
      if (!h) continue;
      auto t = creation_time(h);
      if (!p.start_time || !t || *t == *p.start_time) fn(h);
      CloseHandle(h);
    }
  }

  bool in_system_folder(const std::string& image_path) const override {
    wchar_t buf[MAX_PATH];
    UINT n = GetSystemDirectoryW(buf, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return true;  // cannot tell: protected
    std::string dir = lower_ascii_path(wide_text(buf, n));
    if (!dir.ends_with("\\")) dir += '\\';
    std::string image = lower_ascii_path(image_path);
    return image.starts_with(dir) && image.find("\\..") == std::string::npos;
  }

  bool wait_ended(const std::vector<ProcessRef>& processes, std::chrono::milliseconds limit) override {
    ULONGLONG deadline = GetTickCount64() + ULONGLONG(limit.count());
    bool all = true;
    for (const auto& p : processes) {
      HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, p.pid);
      if (!h) continue;
      auto t = creation_time(h);
      if (!p.start_time || !t || *t == *p.start_time) {
        ULONGLONG now = GetTickCount64();
        DWORD left = now >= deadline ? 0 : DWORD(std::min<ULONGLONG>(deadline - now, INFINITE - 1));
        if (WaitForSingleObject(h, left) != WAIT_OBJECT_0) all = false;
      }
      CloseHandle(h);
    }
    return all;
  }
};

}  // namespace

ProcessApi& system_process_api() {
  static WinProcessApi api;
  return api;
}

// The parent id comes only with a whole snapshot.
std::optional<SnapshotEntry> describe_process(std::uint32_t pid) {
  for (SnapshotEntry& e : system_process_api().snapshot())
    if (e.pid == pid) return std::move(e);
  return std::nullopt;
}

}  // namespace vl::response
