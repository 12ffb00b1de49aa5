/*
 * Gives tests the same controls through Win32, Winsock and the C runtime. Environment changes take
 * two routes: set_env and set_invalid_env change the process's block directly, while
 * set_program_data goes through the runtime, which updates its own copy as well. Handles travel as
 * integers and are cast back at each call.
 */
#include "common/testing/test_env.h"

#include <winsock2.h>
#include <windows.h>

#include <cstring>
#include <filesystem>
#include <random>

#include "common/text.h"

namespace vl::testing {

std::FILE* temp_file() {
  std::random_device rd;
  std::uint64_t r = (std::uint64_t(rd()) << 32) ^ rd();
  std::filesystem::path p = std::filesystem::temp_directory_path() / ("vl-out-" + std::to_string(r));
  // D makes the runtime delete the file when its last descriptor closes, as an open file cannot
  // simply be unlinked here.
  return _wfopen(p.c_str(), L"w+bD");
}

void set_env(const char* name, const char* value) {
  const std::u16string wname = vl::utf8_to_utf16(name);
  const std::u16string wvalue = vl::utf8_to_utf16(value ? value : "");
  // A null pointer removes the variable, whereas an empty string would set it to empty text.
  SetEnvironmentVariableW(reinterpret_cast<const wchar_t*>(wname.c_str()),
                          value ? reinterpret_cast<const wchar_t*>(wvalue.c_str()) : nullptr);
}

void set_invalid_env(const char* name) {
  // 0xD800 is a high surrogate with no low one after it, so this is not valid UTF-16.
  const wchar_t lone[] = {L'a', wchar_t(0xD800), L'b', 0};
  // Widens byte by byte, which is right only for ASCII names.
  std::wstring wname(name, name + std::strlen(name));
  SetEnvironmentVariableW(wname.c_str(), lone);
}

void set_program_data(const std::string& value) {
  // The C runtime's copy of the environment is what getenv and _wgetenv read.
  std::wstring w = std::filesystem::u8path(value).wstring();
  // An empty value makes _wputenv_s remove the variable.
  _wputenv_s(L"ProgramData", w.c_str());
}

std::uint16_t closed_loopback_port() {
  WSADATA wsa;
  WSAStartup(MAKEWORD(2, 2), &wsa);
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  closesocket(s);
  return ntohs(a.sin_port);
}

std::string read_through_handle(std::intptr_t handle) {
  std::string out;
  char buf[65536];
  for (;;) {
    // The offset is given with each read and split into two halves: after 65536 bytes Offset is
    // 65536 and OffsetHigh 0. A read at the end fails or gives 0 bytes, and either ends the loop.
    OVERLAPPED at{};
    at.Offset = DWORD(out.size());
    at.OffsetHigh = DWORD(std::uint64_t(out.size()) >> 32);
    DWORD n = 0;
    if (!ReadFile(reinterpret_cast<HANDLE>(handle), buf, sizeof buf, &n, &at) || n == 0) return out;
    out.append(buf, n);
  }
}

bool handle_is_open(std::intptr_t handle) {
  DWORD flags = 0;
  return GetHandleInformation(reinterpret_cast<HANDLE>(handle), &flags) != 0;
}

HeldFile::HeldFile(const std::filesystem::path& file) {
  HANDLE h = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  handle_ = h == INVALID_HANDLE_VALUE ? -1 : reinterpret_cast<std::intptr_t>(h);
}

HeldFile::~HeldFile() {
  if (is_open()) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

std::string HeldFile::read_all() {
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  LARGE_INTEGER start{};
  // Plain ReadFile moves the file pointer, so without this a second call would find nothing left.
  SetFilePointerEx(h, start, nullptr, FILE_BEGIN);
  std::string out;
  char buf[4096];
  DWORD n = 0;
  while (ReadFile(h, buf, DWORD(sizeof buf), &n, nullptr) && n > 0) out.append(buf, n);
  return out;
}

}  // namespace vl::testing
