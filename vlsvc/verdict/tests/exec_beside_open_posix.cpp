// A process whose main thread starts a program while another of its threads opens a document:
//   vlsvc_exec_beside_open <document> <program> <go-fd> <done-fd>
// The first byte on <go-fd> makes the main thread start <program> (execv); the second makes the
// other thread open <document> for writing, write "ENCRYPTED" and write one byte to <done-fd>.
// A program of its own, so that the test forks nothing but a program start: a thread made in a
// child forked from a program with threads is not something every sanitizer supports.
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace {

const char* g_doc = nullptr;
int g_go = -1, g_done = -1;

void* writer(void*) {
  char c;
  if (::read(g_go, &c, 1) != 1) _exit(3);
  int w = ::open(g_doc, O_WRONLY | O_TRUNC);
  if (w < 0 || ::write(w, "ENCRYPTED", 9) != 9) _exit(4);
  ::close(w);
  c = 'd';
  if (::write(g_done, &c, 1) != 1) _exit(5);
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return 64;
  g_doc = argv[1];
  g_go = std::atoi(argv[3]);
  g_done = std::atoi(argv[4]);
  char b;
  if (::read(g_go, &b, 1) != 1) return 1;
  pthread_t t;
  if (::pthread_create(&t, nullptr, writer, nullptr) != 0) return 2;
  char* args[] = {argv[2], nullptr};
  ::execv(argv[2], args);
  return 100 + errno;
}
