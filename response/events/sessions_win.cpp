// Windows sessions: real-time ETW sessions with the system-time clock, Kernel-Process enabled on
// the process session, Kernel-File switched on the file session by the tracker, one consumer per
// session (OpenTraceW / ProcessTrace), properties read with TDH; the Toolhelp snapshot and the
// clocks of the process-table statistics.
#include "response/events/sessions.h"

// clang-format off
#include <windows.h>
#include <evntcons.h>
#include <evntrace.h>
#include <tdh.h>
#include <tlhelp32.h>
// clang-format on

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "common/text.h"

namespace vl::response::events {
namespace {

// {22FB2CD6-0E7B-422B-A0C7-2FAD1FD0E716}
constexpr GUID kKernelProcessGuid = {0x22FB2CD6, 0x0E7B, 0x422B, {0xA0, 0xC7, 0x2F, 0xAD, 0x1F, 0xD0, 0xE7, 0x16}};
// {EDD08927-9CC4-4E65-B970-C2560FB5C289}
constexpr GUID kKernelFileGuid = {0xEDD08927, 0x9CC4, 0x4E65, {0xB9, 0x70, 0xC2, 0x56, 0x0F, 0xB5, 0xC2, 0x89}};

constexpr ULONG kRecordBytes = 120;  // EVENT_TRACE_PROPERTIES on x64
// The name's offset and the block size both build on this number, so a target whose struct has
// another size fails to build instead of misplacing the name.
static_assert(sizeof(EVENT_TRACE_PROPERTIES) == kRecordBytes);

// The properties block: the record, the name's room (NUL included) and two spare bytes, with
// only the members below set.
class PropertiesBlock {
 public:
  // For a name of 10 units plus NUL this gives 120 + 22 + 2 = 144 bytes, held in (144 + 7) / 8 =
  // 18 words.
  explicit PropertiesBlock(std::size_t name_units_with_nul)
      : size_(ULONG(kRecordBytes + 2 * name_units_with_nul + 2)), space_((size_ + 7) / 8) {
    fill();
  }
  // Callable again: it resets the whole block, name room included, so one block can serve several
  // control calls.
  void fill() {
    std::memset(space_.data(), 0, space_.size() * 8);
    EVENT_TRACE_PROPERTIES* p = get();
    p->Wnode.BufferSize = size_;
    p->Wnode.ClientContext = 2;         // system time
    p->Wnode.Flags = 0x00020000;        // WNODE_FLAG_TRACED_GUID
    p->LogFileMode = 0x100;             // EVENT_TRACE_REAL_TIME_MODE
    // Only the offset is set here; StartTraceW itself copies the session name to that place.
    p->LoggerNameOffset = kRecordBytes;
  }
  EVENT_TRACE_PROPERTIES* get() { return reinterpret_cast<EVENT_TRACE_PROPERTIES*>(space_.data()); }

 private:
  // Declared before space_, whose initializer reads it.
  ULONG size_;
  // 64-bit elements give the alignment that the cast in get() relies on.
  std::vector<std::uint64_t> space_;
};

// wchar_t is 16 bits on Windows, so the UTF-16 units carry over one to one and surrogate pairs
// stay whole.
std::wstring wide(const std::string& utf8) {
  std::u16string u = vl::utf8_to_utf16(utf8);
  return std::wstring(u.begin(), u.end());
}

// Stops a running session of that name, then starts a new real-time session.
ULONG start_session(const std::wstring& name, TRACEHANDLE& handle) {
  // An ETW session can outlive the process that started it, and a second start under the same name
  // would fail. The stop's result is ignored because usually there is nothing to stop.
  PropertiesBlock block(name.size() + 1);
  (void)ControlTraceW(0, name.c_str(), block.get(), EVENT_TRACE_CONTROL_STOP);
  block.fill();  // the stop call writes into the block
  return StartTraceW(&handle, name.c_str(), block.get());
}

// One event record of the callback, with its properties read through TDH.
class EtwRecord final : public EventRecord {
 public:
  // Borrows the record, which ETW keeps valid only during the callback; a receiver must copy out
  // what it wants to keep.
  explicit EtwRecord(PEVENT_RECORD r) : r_(r) {}
  std::uint16_t id() const override { return r_->EventHeader.EventDescriptor.Id; }
  std::uint32_t process_id() const override { return r_->EventHeader.ProcessId; }
  // 100-ns units since 1601, because consume() does not ask for raw timestamps.
  std::uint64_t timestamp() const override { return std::uint64_t(r_->EventHeader.TimeStamp.QuadPart); }
  // Asks for the size first, then for the data. The result is the raw bytes of the property, so a
  // 32-bit id comes back as 4 bytes and decoding is left to the caller.
  std::optional<std::string> property(std::string_view name) const override {
    // The descriptor stores only this string's address, so it has to live through both TDH calls.
    std::wstring w = wide(std::string(name));
    PROPERTY_DATA_DESCRIPTOR d{};
    d.PropertyName = ULONGLONG(reinterpret_cast<ULONG_PTR>(w.c_str()));
    // The value TDH expects when no single array element is meant.
    d.ArrayIndex = 0xFFFFFFFFu;
    ULONG size = 0;
    // A property of size 0 counts as missing, the same as a failed lookup.
    if (TdhGetPropertySize(r_, 0, nullptr, 1, &d, &size) != ERROR_SUCCESS || size == 0) return std::nullopt;
    std::string bytes(size, '\0');
    if (TdhGetProperty(r_, 0, nullptr, 1, &d, size, reinterpret_cast<PBYTE>(bytes.data())) != ERROR_SUCCESS)
      return std::nullopt;
    return bytes;
  }

 private:
  PEVENT_RECORD r_;
};

// consume() blocks one thread while stop() comes from another; mutex_ guards the two members they
// share, consumer_ and stopped_.
class EtwSession final : public TraceSession {
 public:
  EtwSession(std::wstring name, TRACEHANDLE handle, SessionKind kind)
      : name_(std::move(name)), handle_(handle), kind_(kind) {}

  // Returns {false, 0} when the trace cannot be opened, {true, 0} when stop() came first, and
  // otherwise {true, code of ProcessTrace}.
  ConsumeResult consume(const std::function<void(const EventRecord&)>& deliver) override {
    // LoggerName is a pointer to non-const characters, hence the writable copy.
    std::vector<wchar_t> logger(name_.begin(), name_.end());
    logger.push_back(L'\0');
    EVENT_TRACE_LOGFILEW lf{};
    lf.LoggerName = logger.data();
    lf.ProcessTraceMode = PROCESS_TRACE_MODE_EVENT_RECORD | PROCESS_TRACE_MODE_REAL_TIME;
    lf.EventRecordCallback = &EtwSession::callback;
    // Comes back as UserContext in callback(). The pointer stays good because ProcessTrace runs
    // inside this call, while deliver is alive.
    lf.Context = const_cast<std::function<void(const EventRecord&)>*>(&deliver);
    TRACEHANDLE trace = OpenTraceW(&lf);
    if (trace == INVALID_PROCESSTRACE_HANDLE) return {false, 0};
    {
      std::lock_guard lock(mutex_);
      // A stop() that ran before the handle was published had nothing to close, so the flag must
      // be checked here or ProcessTrace would start with nobody left to end it.
      if (stopped_) {
        CloseTrace(trace);
        return {true, 0};
      }
      consumer_ = trace;
    }
    ULONG rc = ProcessTrace(&trace, 1, nullptr, nullptr);
    {
      std::lock_guard lock(mutex_);
      // Cleared before the close below, so a later stop() finds 0 and leaves the handle alone.
      consumer_ = 0;
    }
    CloseTrace(trace);
    return {true, std::uint32_t(rc)};
  }

  // Closing the consumer's handle makes ProcessTrace return.
  void stop() override {
    std::lock_guard lock(mutex_);
    // Never reset, so a consume() that begins later returns right after opening the trace.
    stopped_ = true;
    if (consumer_) CloseTrace(consumer_);
  }

  std::uint32_t enable_file_provider(bool on) override {
    // The process session has its provider enabled at start and refuses this call without touching
    // ETW.
    if (kind_ != SessionKind::File) return ERROR_INVALID_FUNCTION;
    return EnableTraceEx2(handle_, &kKernelFileGuid,
                          on ? EVENT_CONTROL_CODE_ENABLE_PROVIDER : EVENT_CONTROL_CODE_DISABLE_PROVIDER,
                          kProviderLevel, kKernelFileKeywords, 0, 0, nullptr);
  }

 private:
  // Runs on the thread inside ProcessTrace, so deliver is called on the thread that called
  // consume().
  static void WINAPI callback(PEVENT_RECORD record) {
    auto* deliver = static_cast<std::function<void(const EventRecord&)>*>(record->UserContext);
    (*deliver)(EtwRecord(record));
  }

  std::wstring name_;
  TRACEHANDLE handle_;
  SessionKind kind_;
  std::mutex mutex_;
  TRACEHANDLE consumer_ = 0;
  bool stopped_ = false;
};

}  // namespace

vl::Result<std::shared_ptr<TraceSession>, SessionError> start_trace_session(const std::string& name, SessionKind kind,
                                                                          const SessionOptions&) {
  std::wstring w = wide(name);
  TRACEHANDLE handle = 0;
  // Any nonzero code is a failure; access denied, code 5, gives {Start, 5, true}.
  if (ULONG rc = start_session(w, handle))
    return vl::Err{SessionError{SessionError::Stage::Start, rc, rc == ERROR_ACCESS_DENIED}};
  // Only the process provider is enabled here; a file session starts silent until
  // enable_file_provider(true).
  if (kind == SessionKind::Process) {
    ULONG rc = EnableTraceEx2(handle, &kKernelProcessGuid, EVENT_CONTROL_CODE_ENABLE_PROVIDER, kProviderLevel,
                              kKernelProcessKeywords, 0, 0, nullptr);
    // The started session is left as it is.
    if (rc != ERROR_SUCCESS) return vl::Err{SessionError{SessionError::Stage::EnableProvider, rc, false}};
  }
  return std::shared_ptr<TraceSession>(std::make_shared<EtwSession>(std::move(w), handle, kind));
}

// Gives an empty list when the snapshot fails. The images are bare file names, since Toolhelp's
// szExeFile holds no path.
std::vector<SeedEntry> snapshot_processes() {
  std::vector<SeedEntry> out;
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return out;
  PROCESSENTRY32W pe{};
  // Process32FirstW fails unless the size is set beforehand.
  pe.dwSize = sizeof pe;
  for (BOOL ok = Process32FirstW(snap, &pe); ok; ok = Process32NextW(snap, &pe)) {
    // The bound keeps the scan inside the array even if no NUL is found.
    std::size_t n = 0;
    while (n < MAX_PATH && pe.szExeFile[n] != L'\0') ++n;
    std::u16string units(reinterpret_cast<const char16_t*>(pe.szExeFile), n);
    out.push_back(SeedEntry{pe.th32ProcessID, pe.th32ParentProcessID, vl::utf16_to_utf8(units)});
  }
  CloseHandle(snap);
  return out;
}

std::vector<SeedEntry> running_processes() { return snapshot_processes(); }

// Milliseconds since boot; the 64-bit counter does not wrap after 49.7 days as the 32-bit one
// does.
std::uint64_t tick_ms() { return GetTickCount64(); }

// GetProcessTimes wants all four outputs, though only kernel and user time are used.
std::optional<std::uint64_t> process_cpu_ms() {
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return std::nullopt;
  auto units = [](const FILETIME& f) { return (std::uint64_t(f.dwHighDateTime) << 32) | f.dwLowDateTime; };
  // 10000 units of 100 ns make a millisecond. Adding first keeps the remainders: 15000 + 15000
  // gives 3 ms, where dividing each would give 2.
  return (units(kernel) + units(user)) / 10000;
}

}  // namespace vl::response::events
