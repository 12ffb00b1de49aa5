/*
 * Gives tests control of environment variables, scratch files, a loopback port and raw descriptors
 * through plain POSIX calls. Failures come back as a null stream, a descriptor of -1 or short
 * text, not as exceptions from these calls.
 */
#include "common/testing/test_env.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>

namespace vl::testing {

std::FILE* temp_file() {
  std::random_device rd;
  std::uint64_t r = (std::uint64_t(rd()) << 32) ^ rd();
  std::filesystem::path p = std::filesystem::temp_directory_path() / ("vl-out-" + std::to_string(r));
  std::FILE* f = std::fopen(p.c_str(), "w+b");
  // The name goes at once, but the open stream keeps the data alive until fclose, so a crashed
  // test leaves nothing behind.
  if (f) ::unlink(p.c_str());
  return f;
}

void set_env(const char* name, const char* value) {
  if (value) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
}

// The byte 0xFF never occurs in UTF-8. The literal is split because "\xffb" would read b as
// another hex digit.
void set_invalid_env(const char* name) { ::setenv(name, "a\xff" "b", 1); }

void set_program_data(const std::string& value) { set_env("ProgramData", value.empty() ? nullptr : value.c_str()); }

std::uint16_t closed_loopback_port() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so the port is 0 and bind lets the system choose; getsockname then reports the choice.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

std::string read_through_handle(std::intptr_t handle) {
  std::string out;
  char buf[65536];
  for (;;) {
    // pread leaves the descriptor's own offset alone, so its other users are undisturbed.
    ssize_t n = ::pread(int(handle), buf, sizeof buf, off_t(out.size()));
    if (n <= 0) return out;
    out.append(buf, std::size_t(n));
  }
}

bool handle_is_open(std::intptr_t handle) { return ::fcntl(int(handle), F_GETFD) != -1; }

HeldFile::HeldFile(const std::filesystem::path& file) : handle_(::open(file.c_str(), O_RDONLY | O_CLOEXEC)) {}

HeldFile::~HeldFile() {
  if (is_open()) ::close(static_cast<int>(handle_));
}

std::string HeldFile::read_all() {
  std::string out;
  char buf[4096];
  ssize_t n;
  for (off_t at = 0; (n = ::pread(static_cast<int>(handle_), buf, sizeof buf, at)) > 0; at += n)
    out.append(buf, std::size_t(n));
  return out;
}

}  // namespace vl::testing
