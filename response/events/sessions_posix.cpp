// Linux sessions: the kernel's netlink process connector for process starts and exits, fanotify
// for the file activity (fanotify_posix.cpp), /proc for the start-up snapshot.
#include "response/events/sessions.h"

#include <dirent.h>
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/proc_stat_posix.h"
#include "response/events/sessions_posix.h"

namespace vl::response::events {
namespace posix {

// Wall-clock time in units of 100 ns, offset by kFiletimeUnixEpoch: 2 s and 500 ns add 20000005 to
// it.
std::uint64_t filetime_now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return kFiletimeUnixEpoch + std::uint64_t(ts.tv_sec) * 10000000ull + std::uint64_t(ts.tv_nsec) / 100;
}

std::optional<std::string> read_link(const std::string& path) {
  char buf[4096];
  ssize_t n = readlink(path.c_str(), buf, sizeof buf);
  // readlink adds no terminator and cuts a long target silently, so a completely filled buffer is
  // treated as a failure and the length is taken from `n`.
  if (n <= 0 || std::size_t(n) == sizeof buf) return std::nullopt;
  return std::string(buf, std::size_t(n));
}

// Returns 1 when `fd` has data, 0 when a stop was asked for, and a negative errno on failure. It
// waits without a time limit, so `stop_fd` is what wakes an idle session.
int wait_readable(int fd, int stop_fd) {
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    int r = poll(p, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    // Looked at first, so a steady flow of events cannot delay a stop.
    if (p[1].revents) return 0;
    // Data goes before the error bits, so a socket that has both is still read and the caller sees
    // the real errno from the read, such as ENOBUFS.
    if (p[0].revents & POLLIN) return 1;
    if (p[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return -EPIPE;
  }
}

}  // namespace posix
namespace {

bool denied(int e) { return e == EPERM || e == EACCES; }

SessionError start_error(int e) { return SessionError{SessionError::Stage::Start, std::uint32_t(e), denied(e)}; }

// The process connector: fork, exec and exit events of every process on the machine.
class ConnectorSession final : public TraceSession {
 public:
  // Takes over both descriptors; the destructor closes them.
  ConnectorSession(int sock, int stop_fd) : sock_(sock), stop_fd_(stop_fd) {}
  ~ConnectorSession() override {
    // Has to come before the socket is closed, since the request is sent through it.
    listen(false);
    close(sock_);
    close(stop_fd_);
  }

  // Tells the connector to start or stop multicasting process events to this socket.
  int listen(bool on) {
    // NLMSG_LENGTH leaves out the trailing padding and is the size declared and sent, while
    // NLMSG_SPACE includes it and sizes the buffer.
    constexpr std::size_t size = NLMSG_LENGTH(sizeof(cn_msg) + sizeof(proc_cn_mcast_op));
    alignas(nlmsghdr) char msg[NLMSG_SPACE(sizeof(cn_msg) + sizeof(proc_cn_mcast_op))] = {};
    nlmsghdr nl{};
    nl.nlmsg_len = size;
    nl.nlmsg_type = NLMSG_DONE;
    cn_msg cn{};
    cn.id.idx = CN_IDX_PROC;
    cn.id.val = CN_VAL_PROC;
    cn.len = sizeof(proc_cn_mcast_op);
    proc_cn_mcast_op op = on ? PROC_CN_MCAST_LISTEN : PROC_CN_MCAST_IGNORE;
    // The operation sits directly behind the connector header, whose data has no size of its own,
    // so the parts are placed by hand: 16 bytes, then 20, then 4, making 40.
    std::memcpy(msg, &nl, sizeof nl);
    std::memcpy(msg + NLMSG_HDRLEN, &cn, sizeof cn);
    std::memcpy(msg + NLMSG_HDRLEN + sizeof cn, &op, sizeof op);
    return send(sock_, msg, size, 0) < 0 ? errno : 0;
  }

  // A stop ends with code 0 and a failure with its errno; `opened` is true in both, as the socket
  // already exists.
  ConsumeResult consume(const std::function<void(const EventRecord&)>& deliver) override {
    alignas(nlmsghdr) char buf[16384];
    for (;;) {
      int w = posix::wait_readable(sock_, stop_fd_);
      if (w == 0) return {true, 0};
      if (w < 0) return {true, std::uint32_t(-w)};
      sockaddr_nl from{};
      socklen_t from_len = sizeof from;
      // MSG_DONTWAIT keeps a wake-up that brings no message from blocking here, where a stop could
      // not end the wait. It gives EAGAIN and the loop polls again.
      ssize_t n = recvfrom(sock_, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &from_len);
      if (n < 0) {
        if (errno == ENOBUFS) {
          // The socket overran and events were lost; the stream goes on, and the consumer
          // reads the process table again.
          deliver(PropertyEvent(kProcessEventsLost, 0, posix::filetime_now()));
          continue;
        }
        if (errno == EINTR || errno == EAGAIN) continue;
        return {true, std::uint32_t(errno)};
      }
      if (n == 0) return {true, 0};
      if (from.nl_pid != 0) continue;  // only the kernel speaks here
      handle(buf, std::size_t(n), deliver);
    }
  }

  void stop() override {
    // Nothing reads the eventfd back, so the stop is lasting: a stop() made before consume() ends
    // it at once.
    std::uint64_t one = 1;
    (void)!write(stop_fd_, &one, sizeof one);
  }

  std::uint32_t enable_file_provider(bool) override { return EINVAL; }

 private:
  static void handle(const char* buf, std::size_t n, const std::function<void(const EventRecord&)>& deliver) {
    // The messages one after the other, each aligned (NLMSG_OK / NLMSG_NEXT without their
    // signed arithmetic).
    for (std::size_t at = 0; n - at >= sizeof(nlmsghdr);) {
      const auto* nl = reinterpret_cast<const nlmsghdr*>(buf + at);
      // A length shorter than its own header or longer than what was received ends the whole
      // buffer, since the next message could not be found.
      if (nl->nlmsg_len < sizeof(nlmsghdr) || nl->nlmsg_len > n - at) return;
      // Advances before the filters below, so each `continue` moves on to the next message. The
      // bound keeps `at` from passing `n`: a last message of 78 bytes aligns to 80 but advances by
      // 78, and `n - at` never wraps.
      at += std::min<std::size_t>(NLMSG_ALIGN(nl->nlmsg_len), n - at);
      if (nl->nlmsg_type == NLMSG_ERROR || nl->nlmsg_type == NLMSG_NOOP) continue;
      std::size_t payload = nl->nlmsg_len - NLMSG_HDRLEN;
      if (payload < sizeof(cn_msg)) continue;
      cn_msg cn;
      std::memcpy(&cn, NLMSG_DATA(nl), sizeof cn);
      if (cn.id.idx != CN_IDX_PROC || cn.id.val != CN_VAL_PROC) continue;
      // Both the length the connector states and the bytes that arrived must cover a whole
      // proc_event before it is copied.
      if (cn.len < sizeof(proc_event) || payload - sizeof(cn_msg) < sizeof(proc_event)) continue;
      proc_event ev;
      // Copied out because the event starts 36 bytes into the message, which does not suit its
      // 64-bit members.
      std::memcpy(&ev, static_cast<const char*>(NLMSG_DATA(nl)) + sizeof(cn_msg), sizeof ev);
      deliver_one(ev, deliver);
    }
  }

  // Empty when the link cannot be read, as for a kernel thread or a process already gone.
  static std::string image_of(std::uint32_t pid) {
    return posix::read_link("/proc/" + std::to_string(pid) + "/exe").value_or(std::string());
  }

  static void deliver_one(const proc_event& ev, const std::function<void(const EventRecord&)>& deliver) {
    std::uint64_t stamp = posix::filetime_now();
    switch (ev.what) {
      case proc_event::PROC_EVENT_FORK: {
        const auto& f = ev.event_data.fork;
        // Here pid names the thread and tgid the process, and they match only for a process's
        // first thread: child_pid 501 with child_tgid 500 is a thread of 500.
        if (f.child_pid != f.child_tgid) return;  // a new thread, not a new process
        // A fork starts the child from its parent's image.
        std::string image = image_of(std::uint32_t(f.parent_tgid));
        // The links are read when the message is handled, not when the fork happened, so the
        // parent may be gone by now. If the child's fails too, the event goes out without an
        // image.
        if (image.empty()) image = image_of(std::uint32_t(f.child_tgid));
        PropertyEvent e(kProcessStart, std::uint32_t(f.parent_tgid), stamp);
        e.set_u32("ProcessID", std::uint32_t(f.child_tgid)).set_u32("ParentProcessID", std::uint32_t(f.parent_tgid));
        if (!image.empty()) e.set_text("ImageName", image);
        deliver(e);
        return;
      }
      case proc_event::PROC_EVENT_EXEC: {
        // The same process restarts from a new image: a second start of the pid, its own parent.
        auto pid = std::uint32_t(ev.event_data.exec.process_tgid);
        std::string image = image_of(pid);
        PropertyEvent e(kProcessStart, pid, stamp);
        e.set_u32("ProcessID", pid).set_u32("ParentProcessID", pid);
        if (!image.empty()) e.set_text("ImageName", image);
        deliver(e);
        return;
      }
      case proc_event::PROC_EVENT_EXIT: {
        const auto& x = ev.event_data.exit;
        if (x.process_pid != x.process_tgid) return;  // a thread ended
        PropertyEvent e(kProcessStop, std::uint32_t(x.process_tgid), stamp);
        e.set_u32("ProcessID", std::uint32_t(x.process_tgid));
        deliver(e);
        return;
      }
      default:
        return;
    }
  }

  int sock_;
  int stop_fd_;
};

vl::Result<std::shared_ptr<TraceSession>, SessionError> start_connector() {
  int sock = socket(PF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_CONNECTOR);
  if (sock < 0) return vl::Err{start_error(errno)};
  // Asks for 4 MiB so that bursts of forks overrun less often. Failure is ignored, because a
  // smaller buffer still works and consume() reports overruns.
  int rcv = 4 << 20;
  (void)setsockopt(sock, SOL_SOCKET, SO_RCVBUFFORCE, &rcv, sizeof rcv);
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_groups = CN_IDX_PROC;
  addr.nl_pid = 0;
  if (bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
    // Saved first, as close() may change errno.
    int e = errno;
    close(sock);
    return vl::Err{start_error(e)};
  }
  // Non-blocking, so the write in stop() cannot hang.
  int stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop_fd < 0) {
    int e = errno;
    close(sock);
    return vl::Err{start_error(e)};
  }
  // From here the session owns both descriptors, so a failed listen() closes them through the
  // destructor.
  auto session = std::make_shared<ConnectorSession>(sock, stop_fd);
  if (int e = session->listen(true)) return vl::Err{SessionError{SessionError::Stage::EnableProvider, std::uint32_t(e), denied(e)}};
  return std::shared_ptr<TraceSession>(std::move(session));
}

}  // namespace

vl::Result<std::shared_ptr<TraceSession>, SessionError> start_trace_session(const std::string&, SessionKind kind,
                                                                          const SessionOptions& options) {
  // The session name has no use here, and the options matter only to the file session.
  if (kind == SessionKind::File) return posix::start_fanotify_session(options);
  return start_connector();
}

namespace {

// Every process of /proc; the image's file name only (as the Windows snapshot gives it) or its
// whole path.
std::vector<SeedEntry> read_processes(bool full_paths) {
  std::vector<SeedEntry> out;
  DIR* d = opendir("/proc");
  if (!d) return out;
  while (dirent* ent = readdir(d)) {
    char* end = nullptr;
    unsigned long pid = std::strtoul(ent->d_name, &end, 10);
    // Keeps only names that are numbers to the end, so entries such as "self" are passed over.
    if (!end || *end != '\0' || ent->d_name[0] == '\0' || pid > 0xFFFFFFFFul) continue;
    const auto stat = read_proc_stat(std::uint32_t(pid));  // nothing once the process is gone
    if (!stat) continue;
    SeedEntry e;
    e.pid = std::uint32_t(pid);
    e.parent = stat->ppid;
    auto exe = posix::read_link(std::string("/proc/") + ent->d_name + "/exe");
    // Without a readable link the short command name stands in, even when full paths were asked
    // for. Otherwise /usr/bin/bash is kept whole or cut to "bash".
    e.image = !exe ? stat->comm : full_paths ? *exe : std::string(base_name(*exe));
    out.push_back(std::move(e));
  }
  closedir(d);
  return out;
}

}  // namespace

std::vector<SeedEntry> snapshot_processes() { return read_processes(false); }
std::vector<SeedEntry> running_processes() { return read_processes(true); }

std::uint64_t tick_ms() {
  timespec ts{};
  // CLOCK_BOOTTIME also advances while the machine is suspended, so differences between ticks
  // include that time.
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return std::uint64_t(ts.tv_sec) * 1000 + std::uint64_t(ts.tv_nsec) / 1000000;
}

std::optional<std::uint64_t> process_cpu_ms() {
  rusage ru{};
  if (getrusage(RUSAGE_SELF, &ru) != 0) return std::nullopt;
  // Each part is rounded down by itself: 1 s 500999 µs of user time and 999 µs of kernel time give
  // 1500 + 0.
  auto ms = [](const timeval& t) { return std::uint64_t(t.tv_sec) * 1000 + std::uint64_t(t.tv_usec) / 1000; };
  return ms(ru.ru_utime) + ms(ru.ru_stime);
}

}  // namespace vl::response::events
