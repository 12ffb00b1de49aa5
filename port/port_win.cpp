// Port operations over the Filter Manager user-mode library (fltlib).
#include <windows.h>

#include <fltuser.h>

#include <cstring>

#include <fmt/format.h>

#include "port/port.h"
#include "common/text.h"

namespace vl::port {

// Passes the port operations to the Filter Manager library and turns failed HRESULTs into
// PortError values. Connecting sends a context that names the role; the handle it yields is owned
// by Port through PortConnection and serves the later calls until reset closes it. Messages pass
// through fixed-size aligned buffers filled or read by the shared encode and decode functions, and
// the id from get_message goes back in reply_message. load_filter_driver needs no port: it tries
// FilterLoad first and the service control manager second.
struct PortConnection {
  HANDLE handle = INVALID_HANDLE_VALUE;
};

namespace {

bool failed(HRESULT hr) { return hr < 0; }
// Same bits, unsigned: -2147024894 becomes 0x80070002, the form that the hresult constants and the
// error texts use.
std::uint32_t code(HRESULT hr) { return std::uint32_t(hr); }

// wchar_t has 16 bits on Windows, so copying unit by unit keeps surrogate pairs intact.
std::wstring wide(std::u16string_view s) { return std::wstring(s.begin(), s.end()); }
std::wstring wide_utf8(const std::string& s) { return wide(utf8_to_utf16(s)); }

// Sends one command; `answer` is zero-filled first and the returned byte count is not used.
HRESULT send_command(Port& port, CommandCode command, std::uint32_t pid, std::uint8_t* answer,
                     std::size_t answer_len) {
  // Given back as an HRESULT so that callers handle a closed port and a failed call with one test.
  if (!port.valid()) return HRESULT(hresult::kInvalidHandle);
  alignas(8) std::uint8_t in[kCommandSize];
  auto bytes = encode_command({PROTOCOL_VERSION, std::uint32_t(command), pid});
  std::memcpy(in, bytes.data(), bytes.size());
  if (answer_len) std::memset(answer, 0, answer_len);
  DWORD returned = 0;
  return FilterSendMessage(port.get()->handle, in, DWORD(sizeof in), answer_len ? answer : nullptr,
                           DWORD(answer_len), &returned);
}

}  // namespace

void Port::reset() {
  if (!c_) return;
  if (c_->handle != INVALID_HANDLE_VALUE && c_->handle != nullptr) CloseHandle(c_->handle);
  delete c_;
  c_ = nullptr;
}

void close_port(Port& port) { port.reset(); }

Result<Port, PortError> connect_port_with_context(const ConnectionContext& context) {
  alignas(8) std::uint8_t ctx[kContextSize];
  auto bytes = encode_context(context);
  std::memcpy(ctx, bytes.data(), bytes.size());
  std::wstring name = wide(kPortName);
  HANDLE h = INVALID_HANDLE_VALUE;
  // The null security attributes keep child processes from inheriting the handle.
  HRESULT hr = FilterConnectCommunicationPort(name.c_str(), 0, ctx, WORD(sizeof ctx), nullptr, &h);
  // Returns before a PortConnection exists, so a failed connect leaves nothing to release.
  if (failed(hr)) return Err{PortError::connect(code(hr))};
  return Port(new PortConnection{h});
}

Result<Port, PortError> connect_scan_port() {
  return connect_port_with_context({PROTOCOL_VERSION, std::uint32_t(PortRole::Scan)});
}

Result<Port, PortError> connect_control_port() {
  return connect_port_with_context({PROTOCOL_VERSION, std::uint32_t(PortRole::Control)});
}

Result<ScanRequest, PortError> get_message(Port& port) {
  if (!port.valid()) return Err{PortError::get_message(hresult::kInvalidHandle)};
  alignas(8) std::uint8_t buf[kScanRequestSize];
  // Bytes that the driver does not fill then decode as zero, not as old stack contents.
  std::memset(buf, 0, sizeof buf);
  // Without an OVERLAPPED structure the call waits until a message arrives. The buffer starts with
  // the Filter Manager header, whose message id must go back in the reply.
  HRESULT hr = FilterGetMessage(port.get()->handle, reinterpret_cast<PFILTER_MESSAGE_HEADER>(buf),
                                DWORD(sizeof buf), nullptr);
  if (failed(hr)) return Err{PortError::get_message(code(hr))};
  ScanRequest r = decode_request(buf);
  if (r.version != PROTOCOL_VERSION) return Err{PortError::protocol(r.version, PROTOCOL_VERSION)};
  return r;
}

Result<Unit, PortError> reply_message(Port& port, std::uint64_t message_id, PortVerdict verdict,
                                      std::uint64_t score_scaled) {
  if (!port.valid()) return Err{PortError::reply(hresult::kInvalidHandle)};
  alignas(8) std::uint8_t buf[kScanReplySize];
  // The leading 0 and message_id belong to the reply header; the Filter Manager uses the id to
  // find the message being answered.
  auto bytes = encode_reply({0, message_id, PROTOCOL_VERSION, std::uint32_t(verdict), score_scaled});
  std::memcpy(buf, bytes.data(), bytes.size());
  HRESULT hr = FilterReplyMessage(port.get()->handle, reinterpret_cast<PFILTER_REPLY_HEADER>(buf),
                                  DWORD(sizeof buf));
  if (failed(hr)) return Err{PortError::reply(code(hr))};
  return Unit{};
}

Result<KernelCacheStats, PortError> query_stats(Port& port) {
  alignas(8) std::uint8_t answer[kCacheStatsSize];
  HRESULT hr = send_command(port, CommandCode::QueryStats, 0, answer, sizeof answer);
  if (failed(hr)) return Err{PortError::reply(code(hr))};
  return decode_cache_stats(answer);
}

Result<Unit, PortError> add_suspect(Port& port, std::uint32_t pid) {
  // This command expects no answer bytes, so the HRESULT alone tells the outcome.
  HRESULT hr = send_command(port, CommandCode::AddSuspect, pid, nullptr, 0);
  if (failed(hr)) return Err{PortError::reply(code(hr))};
  return Unit{};
}

Result<Unit, PortError> remove_suspect(Port& port, std::uint32_t pid) {
  HRESULT hr = send_command(port, CommandCode::RemoveSuspect, pid, nullptr, 0);
  if (failed(hr)) return Err{PortError::reply(code(hr))};
  return Unit{};
}

Result<Unit, PortError> clear_suspects(Port& port) {
  HRESULT hr = send_command(port, CommandCode::ClearSuspects, 0, nullptr, 0);
  if (failed(hr)) return Err{PortError::reply(code(hr))};
  return Unit{};
}

Result<std::uint32_t, PortError> purge_cache(Port& port) {
  alignas(8) std::uint8_t answer[4];
  // send_command zeroes the buffer first, so a success that writes no bytes gives a count of 0.
  HRESULT hr = send_command(port, CommandCode::PurgeCache, 0, answer, sizeof answer);
  if (failed(hr)) return Err{PortError::reply(code(hr))};
  return get_u32(answer);
}

Result<std::string> load_filter_driver(const std::string& name) {
  // 1. SeLoadDriverPrivilege; a failure is only remembered.
  bool privilege = false;
  HANDLE token = nullptr;
  if (OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) {
    LUID luid;
    if (LookupPrivilegeValueW(nullptr, L"SeLoadDriverPrivilege", &luid)) {
      TOKEN_PRIVILEGES tp{};
      tp.PrivilegeCount = 1;
      tp.Privileges[0].Luid = luid;
      tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
      BOOL ok = AdjustTokenPrivileges(token, FALSE, &tp, 0, nullptr, nullptr);
      // AdjustTokenPrivileges returns success even when the token does not hold the privilege, and
      // then sets ERROR_NOT_ALL_ASSIGNED, so both results have to be tested.
      privilege = ok && GetLastError() == 0;
    }
    CloseHandle(token);
  }

  // 2. FilterLoad.
  std::wstring wname = wide_utf8(name);
  HRESULT load = FilterLoad(wname.c_str());
  // A driver that is already running counts as loaded, although FilterLoad reports it as a
  // failure.
  if (load >= 0 || code(load) == hresult::kServiceAlreadyRunning) return std::string("FilterLoad");

  // 3. The driver's service through the service control manager.
  DWORD error = 0;
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!scm) {
    error = GetLastError();
  } else {
    SC_HANDLE svc = OpenServiceW(scm, wname.c_str(), SERVICE_START);
    if (!svc) {
      // Saved before the handles are closed, since a later call may overwrite the thread's last
      // error.
      error = GetLastError();
    } else {
      if (!StartServiceW(svc, 0, nullptr)) error = GetLastError();
      CloseServiceHandle(svc);
    }
    CloseServiceHandle(scm);
    // error is still 0 when StartServiceW succeeded; a service that was already running counts as
    // success too.
    if (error == 0 || error == ERROR_SERVICE_ALREADY_RUNNING)
      return std::string("SCM StartService");
  }
  return err(fmt::format("FilterLoad {:#010x} (SeLoadDriverPrivilege enable {}), StartService error {}",
                         code(load), privilege ? "ok" : "FAILED", error));
}

}  // namespace vl::port
