// A small process the event tests drive over its standard input, one command a line, answering
// "ok" (or "err <errno>") on standard output after each:
//   write <path>         create or truncate, write 16 bytes, close
//   map <path>           open an existing file for reading and writing, change its bytes
//                        through a shared mapping, unmap, close
//   rename <from> <to>
//   delete <path>
//   burst <folder> <n>   write n small files in the folder as fast as possible, then delete
//                        them; answers "ok <nanoseconds the writes took>"
//   quit
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

namespace {

int write_small(const std::string& path) {
  int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  const char bytes[16] = "0123456789abcde";
  ssize_t n = write(fd, bytes, sizeof bytes);
  int e = n == ssize_t(sizeof bytes) ? 0 : (n < 0 ? errno : EIO);
  close(fd);
  return e;
}

int map_rewrite(const std::string& path) {
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return errno;
  struct stat st {};
  if (fstat(fd, &st) != 0 || st.st_size == 0) {
    close(fd);
    return EINVAL;
  }
  void* m = mmap(nullptr, std::size_t(st.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  int e = m == MAP_FAILED ? errno : 0;
  if (!e) {
    static_cast<char*>(m)[0] ^= 0x5A;
    if (msync(m, std::size_t(st.st_size), MS_SYNC) != 0) e = errno;
    munmap(m, std::size_t(st.st_size));
  }
  close(fd);
  return e;
}

}  // namespace

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd, a, b;
    in >> cmd >> a >> b;
    int e = 0;
    if (cmd == "write") {
      e = write_small(a);
    } else if (cmd == "map") {
      e = map_rewrite(a);
    } else if (cmd == "rename") {
      e = rename(a.c_str(), b.c_str()) == 0 ? 0 : errno;
    } else if (cmd == "delete") {
      e = unlink(a.c_str()) == 0 ? 0 : errno;
    } else if (cmd == "burst") {
      long n = std::stol(b);
      auto t0 = std::chrono::steady_clock::now();
      for (long i = 0; i < n && !e; ++i) e = write_small(a + "/f" + std::to_string(i));
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count();
      for (long i = 0; i < n; ++i) unlink((a + "/f" + std::to_string(i)).c_str());
      if (!e) {
        std::cout << "ok " << ns << std::endl;
        continue;
      }
    } else if (cmd == "quit") {
      std::cout << "ok" << std::endl;
      return 0;
    } else {
      e = EINVAL;
    }
    if (e)
      std::cout << "err " << e << std::endl;
    else
      std::cout << "ok" << std::endl;
  }
  return 0;
}
