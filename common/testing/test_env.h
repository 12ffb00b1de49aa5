#pragma once
// What tests change in the process's surroundings: environment variables, scratch files and a
// loopback port that nothing listens on. One implementation per platform.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

namespace vl::testing {

// A scratch file open for update, for code that prints to a FILE*; it is gone once closed.
// (std::tmpfile is not used: on Windows it creates its files in the drive's root folder, where
// test processes running side by side can fail to get one.)
std::FILE* temp_file();

// Sets a variable of this process's environment; a null value removes it.
void set_env(const char* name, const char* value);

// Sets a variable to a value that is not valid Unicode text.
void set_invalid_env(const char* name);

// Points the data folder (the `ProgramData` variable) at `value`; empty text removes it.
void set_program_data(const std::string& value);

// A loopback port that nothing listens on: bound once by the system's choice, then closed.
std::uint16_t closed_loopback_port();

// The whole content of the file behind an open read handle (a HANDLE on Windows, a descriptor
// elsewhere), read from its start; empty when the handle cannot be read.
std::string read_through_handle(std::intptr_t handle);

// Whether the handle is still open in this process.
bool handle_is_open(std::intptr_t handle);

// A file held open for reading the way the system's own readers open theirs (on Windows sharing
// read, write and delete access), until destroyed.
class HeldFile {
 public:
  explicit HeldFile(const std::filesystem::path& file);
  ~HeldFile();
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;
  bool is_open() const { return handle_ != -1; }
  // The bytes of the file that was opened, from its start.
  std::string read_all();

 private:
  std::intptr_t handle_ = -1;  // the descriptor, or the HANDLE on Windows
};

}  // namespace vl::testing
