/*
 * Plays the driver's side of the port protocol on a Unix socket: it sends requests to connected
 * clients, takes their replies and answers their commands. Impl::run() is a single-threaded loop
 * that alternates script steps, live holds, owed acknowledgements, poll() and time-outs. Script
 * opens and held opens both go through try_send(), which records a request in outstanding;
 * on_reply(), expire() or abandon_requests_of() takes it out and settles the held open tied to it.
 * start() has to come before run(). Impl has no lock, so another thread or a signal handler may
 * call only stop().
 */
#include "tools/vlcflt-sim/sim.h"

#include "common/decimal.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "port/local_link.h"
#include "common/text.h"
#include "response/kill/cgroup_posix.h"
#include "tools/vlcflt-sim/live.h"

namespace vl::fltsim {

using namespace vl::port;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kMaxExpired = 4096;        // late ids remembered for the late line
constexpr std::size_t kMaxSamples = 1u << 22;    // round-trip samples kept for the summary
constexpr std::size_t kMaxReplayFiles = 1u << 20;

// A path can hold bytes that are not UTF-8; the replace handler substitutes them, where the
// default handler would throw.
std::string dump(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}


// Splits off the first word of `rest`.
std::string take_word(std::string_view& rest) {
  // From "  open 12 /a b" this returns "open" and leaves " 12 /a b". An empty result means that no
  // word is left, which callers use as the end of the line.
  std::size_t b = rest.find_first_not_of(" \t");
  if (b == std::string_view::npos) {
    rest = {};
    return {};
  }
  rest.remove_prefix(b);
  std::size_t e = rest.find_first_of(" \t");
  std::string w(rest.substr(0, e));
  rest.remove_prefix(e == std::string_view::npos ? rest.size() : e);
  return w;
}

// Blanks inside the text are kept, so a path may contain spaces. The carriage return of a script
// with CRLF line ends is trimmed along with trailing blanks.
std::string_view rest_text(std::string_view rest) {
  std::size_t b = rest.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  rest.remove_prefix(b);
  while (!rest.empty() && (rest.back() == '\r' || rest.back() == ' ' || rest.back() == '\t'))
    rest.remove_suffix(1);
  return rest;
}

// The device and inode numbers together are the key of the verdict cache. When stat() fails, the
// numbers are zero and exists is false.
struct FileId {
  std::uint64_t volume = 0, file_id = 0, size = 0;
  bool exists = false;
};

FileId stat_file(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {std::uint64_t(st.st_dev), std::uint64_t(st.st_ino), std::uint64_t(st.st_size), true};
}

}  // namespace

struct Sim::Impl {
  SimConfig cfg;
  Emit emit;
  int listen_fd = -1;
  int wake_r = -1, wake_w = -1;
  std::filesystem::path socket_path;

  struct Conn {
    int fd = -1;
    // The system reuses descriptor numbers, so the output names a connection by this counter
    // instead.
    std::uint64_t number = 0;
    bool has_context = false;
    std::uint32_t role = 0;
    // A connection carries one request at a time: try_send() sets this, and a reply or a time-out
    // clears it.
    bool busy = false;
    bool ack_owed = false;  // a reply was taken; its acknowledgement goes out with the next request
  };
  std::map<int, Conn> conns;
  std::uint64_t conn_counter = 0;
  int rr_last = -1;  // round-robin position (fd of the last scan connection used)

  struct Outstanding {
    int fd = -1;
    std::uint64_t conn_number = 0;
    Clock::time_point sent;
    Clock::time_point deadline;
    std::uint32_t kind = 0, pid = 0;
    std::string path;
    std::uint64_t volume = 0, file_id = 0;
    bool expired = false;
    bool no_deadline = false;  // a suspect's held open: it waits for its own answer
  };
  std::map<std::uint64_t, Outstanding> outstanding;  // message id -> request
  // Oldest first, to choose what to forget. An id whose late reply has arrived stays here although
  // expired no longer has it; erasing it later does nothing.
  std::deque<std::uint64_t> expired_order;
  std::map<std::uint64_t, Outstanding> expired;     // timed out, reply not seen yet
  std::uint64_t next_id = 1;

  // Driver state.
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::uint32_t> cache;  // (volume, id) -> verdict
  std::set<std::uint32_t> suspects;
  KernelCacheStats st;

  // Live mode.
  std::unique_ptr<LiveWatcher> live;
  // The watcher's thread writes a byte to live_w for a new hold, and the poll in run() wakes on
  // live_r.
  int live_r = -1, live_w = -1;
  // A held open is here while it waits for a connection and in live_ids once its request is out;
  // live_resend() moves it back.
  std::deque<HeldOpen> live_queue;
  std::map<std::uint64_t, HeldOpen> live_ids;  // request -> the held event it announces

  void suspects_changed() {
    if (live) live->set_suspects(suspects);
  }

  vl::Result<bool> start_live() {
    if (cfg.watch.empty()) return true;
    int p[2];
    if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return vl::err(std::string("pipe2: ") + std::strerror(errno));
    live_r = p[0];
    live_w = p[1];
    live = std::make_unique<LiveWatcher>();
    // Members of the service's tree groups are suspects: the data folder names the group.
    std::string tree_group;
    if (vl::response::cgroup2_mount()) tree_group = vl::response::tree_group_prefix(vl::response::service_group_name());
    // The watcher's own limit is one second longer than the reply time-out, 6000 ms for 5000, so
    // expire() normally settles an execution first and the watcher's deadline covers a loop that
    // is stuck.
    auto started = live->start(cfg.watch, live_w, std::chrono::milliseconds(std::uint64_t(cfg.reply_timeout_ms) + 1000),
                               tree_group);
    if (!started) {
      live.reset();
      return started;
    }
    live->set_suspects(suspects);
    std::vector<std::string> folders;
    for (const auto& f : cfg.watch) folders.push_back(f.string());
    event("watching", {{"folders", folders},
                       {"executions", live->holds_executions()},
                       {"threads", live->reports_threads()},
                       {"tree-group", tree_group}});
    return true;
  }

  // A held open or execution goes on; an execution answered with a block is denied. Only the
  // request's own held event is answered: requests name it by its hold number.
  void live_release(std::uint64_t id, const char* why, bool allow = true) {
    auto it = live_ids.find(id);
    // Scripted requests have no held event, so callers can pass the id of whatever request has
    // ended.
    if (it == live_ids.end()) return;
    // The line comes first: once released, the writer goes on and may look for it.
    if (!cfg.quiet) {
      nlohmann::json j{{"id", id}, {"after", why}};
      if (!allow) j["denied"] = true;
      event("live-released", j);
    }
    live->release(it->second.hold, allow);
    live_ids.erase(it);
  }

  // The connection of a suspect's request went away: the open waits for another connection,
  // and is denied when the service has none left.
  void live_resend(std::uint64_t id) {
    auto it = live_ids.find(id);
    if (it == live_ids.end()) return;
    if (!cfg.quiet) event("live-requeued", {{"id", id}});
    // Put at the front, so it goes out again before opens that were held later.
    live_queue.push_front(std::move(it->second));
    live_ids.erase(it);
  }

  // Held opens become kind-1 requests as scan connections are free.
  void pump_live() {
    if (!live) return;
    char b[256];
    // The pipe is emptied before the holds are taken. A hold added after take_held() leaves its
    // byte in the pipe and wakes the next poll; the other order could swallow that byte and leave
    // the hold waiting.
    while (::read(live_r, b, sizeof b) > 0) {
    }
    for (auto& h : live->take_held()) live_queue.push_back(std::move(h));
    while (!live_queue.empty()) {
      HeldOpen& h = live_queue.front();
      if (!live->holding(h.hold)) {  // an execution let through by its deadline while it queued
        live_queue.pop_front();
        continue;
      }
      OpenJob job;
      job.pid = h.pid;
      job.text = h.path;
      job.units = path_units_for(h.path);
      // These numbers come from the event's own descriptor, not from a new stat() of the path, so
      // they name the held file even if the path has been renamed since.
      job.id = {h.volume, h.file_id, h.size, true};
      job.version = cfg.request_version;
      job.kind = h.exec ? 0 : kKindJournal;
      if (h.exec && cfg.cache) {
        // An execution the cache knows is decided at once.
        auto hit = cache.find({h.volume, h.file_id});
        if (hit != cache.end()) {
          ++st.hits;
          ++st.cleanups_seen;
          // Only a block denies; other cached verdicts let the program start.
          bool allow = hit->second != std::uint32_t(PortVerdict::Block);
          if (!cfg.quiet)
            event("cache-hit", {{"pid", h.pid}, {"path", h.path}, {"verdict", hit->second}, {"exec", true}});
          live->release(h.hold, allow);
          live_queue.pop_front();
          continue;
        }
      }
      std::uint64_t id = 0;
      // A suspect's open waits for its own answer, however long that takes.
      if (!try_send(job, &id, /*no_deadline=*/!h.exec)) return;  // no free connection yet
      // Counted after try_send() has succeeded, so rounds spent waiting for a free connection add
      // nothing.
      if (h.exec) {
        ++st.misses;
        ++st.cleanups_seen;
      } else {
        ++st.suspect_writes;
      }
      if (id == 0) {
        // No service: an execution goes through unannounced; a suspect's open, which nothing
        // could journal, is denied.
        if (!h.exec && !cfg.quiet)
          event("live-released", {{"pid", h.pid}, {"path", h.path}, {"after", "no-service"}, {"denied", true}});
        // The second argument is the decision: true for an execution, false for a suspect's open.
        live->release(h.hold, h.exec);
      } else {
        if (!cfg.quiet) {
          nlohmann::json j{{"id", id}, {"pid", h.pid}, {"tid", h.tid}, {"hold", h.hold}, {"path", h.path}};
          if (h.exec) j["exec"] = true;
          event("live-held", j);
        }
        // Moved last, because the event above still reads the fields of h.
        live_ids[id] = std::move(h);
      }
      live_queue.pop_front();
    }
  }

  void stop_live() {
    if (!live) return;
    // The watcher allows whatever it still holds. Clearing both containers afterwards means that
    // closing the connections later finds no held open to release or queue again.
    live->stop();
    live_ids.clear();
    live_queue.clear();
  }

  // Script.
  std::vector<std::string> script;
  // Index of the next script line; it moves on before the line runs, so a line that waits is not
  // executed twice.
  std::size_t pc = 0;
  // What the last script line is waiting for. A suspect's write passes through two of these: Write
  // until its notification has been sent, then Journal until that request is settled. FreeConn and
  // Replay retry the job kept in pending_open.
  enum class Wait { None, Connections, Idle, Sleep, Journal, FreeConn, Replay, Write, Commands } wait = Wait::None;
  std::uint64_t commands_answered = 0, wait_commands = 0;
  std::size_t wait_connections = 0;
  Clock::time_point wait_deadline;
  bool wait_has_deadline = false;
  // Zero once the request has been answered, has timed out or has lost its connection; each of
  // these lets the write go on.
  std::uint64_t journal_id = 0;  // the notification a write waits for
  struct PendingWrite {
    std::uint32_t pid = 0;
    std::string path;
  } pending_write;
  struct OpenJob {
    std::uint32_t pid = 0;
    std::u16string units;
    std::string text;
    std::uint32_t version = PROTOCOL_VERSION;
    FileId id;
    std::uint32_t kind = 0;
  };
  std::optional<OpenJob> pending_open;
  std::vector<OpenJob> replay_jobs;  // one per file, made once
  // The position counts across repeats: 3 files replayed twice give a total of 6, and position 4
  // is the file at index 1.
  std::size_t replay_pos = 0, replay_total = 0;
  std::uint32_t replay_pid = 0;

  // Statistics of the run.
  std::uint64_t answered = 0, late = 0, abandoned = 0, requests = 0;
  // Nanoseconds in 32 bits, so a round trip is capped at about 4.29 seconds.
  std::vector<std::uint32_t> samples_ns;
  std::optional<Clock::time_point> first_sent, last_answer;
  bool exit_now = false;
  int exit_code = 0;

  void out(const nlohmann::json& j) {
    // The destructor clears emit, which makes its own clean-up silent.
    if (emit) emit(dump(j));
  }
  void event(const char* name, nlohmann::json j = nlohmann::json::object()) {
    j["event"] = name;
    out(j);
  }

  // ---- sockets --------------------------------------------------------------------------
  // The driver's "service" runs while this process holds the pid file.
  std::filesystem::path pid_path() const { return socket_path.parent_path() / "vlcflt.pid"; }
  void write_pid_file() {
    std::error_code ec;
    std::filesystem::create_directories(socket_path.parent_path(), ec);
    std::string pid = std::to_string(::getpid()) + "\n";
    int fd = ::open(pid_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    ssize_t w = ::write(fd, pid.data(), pid.size());
    (void)w;
    ::close(fd);
    // Remembered so that remove_pid_file() deletes only a file that this object has written.
    wrote_pid = true;
  }
  void remove_pid_file() {
    if (!wrote_pid) return;
    ::unlink(pid_path().c_str());
    wrote_pid = false;
  }
  bool wrote_pid = false;

  vl::Result<bool> listen_now() {
    std::error_code ec;
    std::filesystem::create_directories(socket_path.parent_path(), ec);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string& p = socket_path.native();
    // The terminating zero has to fit too, so a path as long as the field is already too long; on
    // Linux the field has 108 bytes, which leaves 107 for the path.
    if (p.size() >= sizeof(addr.sun_path)) return vl::err("socket path too long: " + p);
    std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
    // SOCK_SEQPACKET keeps message boundaries, so one recv() yields one packet and read_conn()
    // needs no reassembly.
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return vl::err(std::string("socket: ") + std::strerror(errno));
    ::unlink(p.c_str());
    // The unlink above removes a socket file left by an earlier run; bind() would otherwise fail
    // with EADDRINUSE.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
      // The text is taken before close(), which may change errno.
      std::string e = std::strerror(errno);
      ::close(fd);
      return vl::err("cannot listen on " + p + ": " + e);
    }
    listen_fd = fd;
    event("listening", {{"path", p}});
    return true;
  }

  void stop_listening() {
    if (listen_fd >= 0) {
      ::close(listen_fd);
      listen_fd = -1;
      ::unlink(socket_path.c_str());
    }
  }

  // The send does not block: a full socket buffer counts as a failure, and the caller decides
  // whether that costs the connection. Only an interrupted call is repeated.
  bool send_packet(Conn& c, const std::uint8_t* data, std::size_t n) {
    for (;;) {
      ssize_t w = ::send(c.fd, data, n, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w == ssize_t(n)) return true;
      if (w < 0 && errno == EINTR) continue;
      return false;
    }
  }

  void send_status(Conn& c, std::uint32_t tag, std::uint32_t status) {
    std::uint8_t b[8];
    put_u32(b, tag);
    put_u32(b + 4, status);
    send_packet(c, b, sizeof b);
  }

  std::size_t scan_connections() const {
    std::size_t n = 0;
    for (const auto& [fd, c] : conns)
      if (c.has_context && c.role == std::uint32_t(PortRole::Scan)) ++n;
    return n;
  }

  // A request whose connection went away is let through, as the driver would.
  void abandon_requests_of(int fd) {
    for (auto it = outstanding.begin(); it != outstanding.end();) {
      if (it->second.fd == fd) {
        ++abandoned;
        if (!cfg.quiet) event("abandoned", {{"id", it->first}, {"path", it->second.path}});
        if (wait == Wait::Journal && journal_id == it->first) journal_id = 0;
        // The id and the flag are copied first, since erasing the entry ends the life of what the
        // iterator points to.
        std::uint64_t id = it->first;
        bool suspect_open = it->second.no_deadline;
        it = outstanding.erase(it);
        if (suspect_open)
          live_resend(id);
        else
          live_release(id, "abandoned");
      } else {
        ++it;
      }
    }
  }

  // Ends the life of the Conn, so a reference to it must not be used after this returns. The owed
  // acknowledgement goes out while the socket is still open. A descriptor that is no longer listed
  // is ignored.
  void close_conn(int fd) {
    auto it = conns.find(fd);
    if (it == conns.end()) return;
    if (it->second.ack_owed) send_status(it->second, link::kReplyAck, 0);  // the reply was taken
    abandon_requests_of(fd);
    ::close(fd);
    conns.erase(it);
  }

  void drop_all() {
    // The descriptors are collected first because close_conn() erases from the map that the loop
    // would be walking.
    std::vector<int> fds;
    for (const auto& [fd, c] : conns) fds.push_back(fd);
    for (int fd : fds) close_conn(fd);
  }

  // Connections whose peer has closed are released before a slot is counted, so a client that
  // closes and reconnects at once finds its slot free, as with the Filter Manager.
  void reap_closed() {
    std::vector<int> gone;
    for (const auto& [fd, c] : conns) {
      std::uint8_t b;
      // Peeking leaves a waiting packet in place for read_conn(). A result of 0 means that the
      // peer has closed; EAGAIN means an idle but open connection.
      ssize_t r = ::recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
      if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
        gone.push_back(fd);
    }
    for (int fd : gone) close_conn(fd);
  }

  std::size_t held_connections() const {
    std::size_t n = 0;
    for (const auto& [fd, c] : conns)
      if (c.has_context) ++n;
    return n;
  }

  void accept_all() {
    for (;;) {
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) return;
      Conn c;
      c.fd = fd;
      c.number = ++conn_counter;
      // Until its connect packet has been accepted, the connection takes no slot and receives no
      // request.
      conns[fd] = c;
    }
  }

  void on_connect(Conn& c, const std::uint8_t* p, std::size_t n) {
    if (n < link::kConnectPacket) {
      close_conn(c.fd);
      return;
    }
    ConnectionContext ctx = decode_context(std::span<const std::uint8_t, kContextSize>(p + 4, 8));
    std::uint32_t status = 0;
    if (cfg.refuse_all) {
      status = hresult::kAccessDenied;
    } else if (ctx.version != PROTOCOL_VERSION || ctx.role > 1) {
      status = hresult::kInvalidParameter;
    } else {
      reap_closed();
      if (!conns.count(c.fd)) return;
      // The new connection has no context yet and is not in the count: with 16 slots, the
      // sixteenth sees 15 and is accepted, and the seventeenth sees 16 and is refused.
      if (held_connections() >= cfg.slots) status = hresult::kConnectionLimit;
    }
    // Sent before a refused connection is closed, so that the client learns the reason.
    send_status(c, link::kConnectAck, status);
    if (status != 0) {
      if (!cfg.quiet)
        event("refused", {{"role", ctx.role}, {"status", status}, {"connections", held_connections()}});
      close_conn(c.fd);
      return;
    }
    c.has_context = true;
    c.role = ctx.role;
    if (!cfg.quiet)
      event("connected", {{"role", c.role == 0 ? "scan" : "control"},
                          {"connection", c.number},
                          {"connections", held_connections()}});
  }

  void record_answer(std::uint64_t id, const Outstanding& o, const ScanReply& r, bool was_late) {
    auto now = Clock::now();
    ++answered;
    if (was_late) ++late;
    last_answer = now;
    // Late answers are counted but give no sample, so the percentiles describe only replies that
    // came in time.
    if (!was_late && samples_ns.size() < kMaxSamples) {
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - o.sent).count();
      samples_ns.push_back(std::uint32_t(std::min<long long>(ns, UINT32_MAX)));
    }
    if (!cfg.quiet) {
      nlohmann::json j;
      j["id"] = id;
      j["kind"] = o.kind;
      j["pid"] = o.pid;
      j["path"] = o.path;
      j["connection"] = o.conn_number;
      // A value outside the known verdicts is printed as a plain number, so that a test can see
      // what was sent.
      if (r.verdict <= 2)
        j["verdict"] = verdict_word(PortVerdict(r.verdict));
      else
        j["verdict"] = r.verdict;
      j["score"] = r.score_scaled;
      j["late"] = was_late;
      out(j);
    }
  }

  void on_reply(Conn& c, const std::uint8_t* p, std::size_t n) {
    if (n < link::kReplyPacket) return;
    expire(Clock::now());  // a reply past its time-out is late even if no tick has passed
    ScanReply r = decode_reply(std::span<const std::uint8_t, kScanReplySize>(p + 4, kScanReplySize));
    auto it = outstanding.find(r.message_id);
    // A reply counts only on the connection that carried the request; the same id arriving on
    // another one is told that nobody waits for it.
    if (it == outstanding.end() || it->second.fd != c.fd) {
      send_status(c, link::kReplyAck, hresult::kNoWaiterForReply);
      auto e = expired.find(r.message_id);
      if (e != expired.end()) {
        record_answer(r.message_id, e->second, r, true);
        expired.erase(e);
      }
      after_answer();
      return;
    }
    Outstanding o = std::move(it->second);
    outstanding.erase(it);
    c.busy = false;
    // The acknowledgement is not sent here: try_send() puts it in front of the next request on
    // this connection, and flush_acks() sends it alone if there is none.
    c.ack_owed = true;
    // The answer to a journal request says nothing about the file's content, so it is not cached;
    // nor is the answer for a request without a file id, as open-utf16 makes.
    if (o.kind != kKindJournal && cfg.cache && o.file_id != 0) {
      cache[{o.volume, o.file_id}] = r.verdict;
      st.entries = std::uint32_t(cache.size());
    }
    if (wait == Wait::Journal && journal_id == r.message_id) journal_id = 0;
    record_answer(r.message_id, o, r, false);
    live_release(r.message_id, "answered", r.verdict != std::uint32_t(PortVerdict::Block));
    // This may close all connections, including c, so it comes last and c is not used afterwards.
    after_answer();
  }

  void after_answer() {
    if (cfg.drop_after && answered >= cfg.drop_after) {
      if (!cfg.quiet) event("dropping", {{"answered", answered}});
      drop_all();
      // Zero means off, so the drop happens once. Late answers count towards the limit as well.
      cfg.drop_after = 0;
    }
  }

  void on_command(Conn& c, const std::uint8_t* p, std::size_t n) {
    std::uint8_t answer[link::kCommandAnswerHeader + link::kMaxAnswer] = {};
    put_u32(answer, link::kCommandAnswer);
    if (n < link::kCommandPacket) {
      put_u32(answer + 4, hresult::kInvalidParameter);
      send_packet(c, answer, link::kCommandAnswerHeader);
      return;
    }
    Command cmd = decode_command(std::span<const std::uint8_t, kCommandSize>(p + 4, kCommandSize));
    // The client states how much room it has; the smaller of that and kMaxAnswer bounds the copies
    // below, so a client with little room gets a shortened answer.
    std::size_t capacity = std::min<std::size_t>(get_u32(p + 4 + kCommandSize), link::kMaxAnswer);
    std::uint32_t status = 0;
    std::size_t len = 0;
    std::uint8_t* body = answer + link::kCommandAnswerHeader;
    if (cmd.version != PROTOCOL_VERSION) {
      status = hresult::kInvalidParameter;
    } else {
      switch (CommandCode(cmd.command)) {
        case CommandCode::QueryStats: {
          if (cfg.fail_query_stats) {
            status = hresult::kInvalidParameter;
            break;
          }
          // The two sizes are filled in just before sending, since the containers change in
          // several places.
          st.entries = std::uint32_t(cache.size());
          st.suspects = std::uint32_t(suspects.size());
          auto b = encode_cache_stats(st);
          len = std::min(capacity, b.size());
          std::memcpy(body, b.data(), len);
          break;
        }
        case CommandCode::AddSuspect: suspects.insert(cmd.pid); suspects_changed(); break;
        case CommandCode::RemoveSuspect: suspects.erase(cmd.pid); suspects_changed(); break;
        case CommandCode::ClearSuspects: suspects.clear(); suspects_changed(); break;
        case CommandCode::PurgeCache: {
          std::uint8_t b[4];
          // The answer is the number of entries before the purge, so it is taken before clear().
          put_u32(b, std::uint32_t(cache.size()));
          cache.clear();
          st.entries = 0;
          len = std::min<std::size_t>(capacity, 4);
          std::memcpy(body, b, len);
          break;
        }
        default: status = hresult::kInvalidParameter; break;
      }
    }
    put_u32(answer + 4, status);
    send_packet(c, answer, link::kCommandAnswerHeader + len);
    // Refused commands count too, so wait-commands also ends on a command that failed; a packet
    // too short to decode returned earlier and does not count.
    ++commands_answered;
    if (!cfg.quiet)
      event("command", {{"command", cmd.command}, {"pid", cmd.pid}, {"status", status}});
  }

  void read_conn(int fd) {
    std::uint8_t buf[link::kMaxPacket];
    for (;;) {
      // Looked up again for each packet, because handling the previous one may have closed this
      // connection and ended the Conn.
      auto it = conns.find(fd);
      if (it == conns.end()) return;
      Conn& c = it->second;
      ssize_t r = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (r <= 0) {
        close_conn(fd);
        return;
      }
      std::size_t n = std::size_t(r);
      if (n < 4) continue;
      std::uint32_t tag = get_u32(buf);
      // The first packet has to be a connect; another tag closes the connection. After that,
      // packets with an unknown tag are ignored.
      if (!c.has_context) {
        if (tag == link::kConnect)
          on_connect(c, buf, n);
        else
          close_conn(fd);
        continue;
      }
      if (tag == link::kReply)
        on_reply(c, buf, n);
      else if (tag == link::kCommand)
        on_command(c, buf, n);
    }
  }

  // ---- requests ------------------------------------------------------------------------
  // A free scan connection, round robin; one that is owed an acknowledgement comes first, so the
  // acknowledgement and the next request travel in one packet.
  Conn* free_scan_conn() {
    // The first pass looks only at connections owed an acknowledgement, the second at the rest.
    // The map is ordered by descriptor: with 5, 7 and 9 free and 7 used last, first is 5 and after
    // is 9, so 9 is picked; the turn after that wraps round to 5.
    Conn* first = nullptr;
    Conn* after = nullptr;
    for (int pass = 0; pass < 2 && !first; ++pass)
      for (auto& [fd, c] : conns) {
        if (!c.has_context || c.role != std::uint32_t(PortRole::Scan) || c.busy) continue;
        if (pass == 0 && !c.ack_owed) continue;
        if (!first) first = &c;
        if (!after && fd > rr_last) after = &c;
      }
    Conn* pick = after ? after : first;
    if (pick) rr_last = pick->fd;
    return pick;
  }

  void flush_acks() {
    for (auto& [fd, c] : conns)
      if (c.ack_owed) {
        // Called before each poll, so that a client is not left waiting for its acknowledgement
        // while there is no request to carry it.
        c.ack_owed = false;
        send_status(c, link::kReplyAck, 0);
      }
  }

  std::u16string path_units_for(const std::string& path) {
    std::u16string u = vl::utf8_to_utf16(path);
    // A lone surrogate cannot come from valid UTF-8, so it is added after the conversion.
    if (cfg.unpaired_surrogate) u.push_back(char16_t(0xD800));
    return u;
  }

  // Sends the job's request when a scan connection is free. False: none free now.
  // With no scan connection at all the operation goes through unannounced.
  // `no_deadline`: the request waits for its answer, it never times out.
  bool try_send(const OpenJob& job, std::uint64_t* id_out, bool no_deadline = false) {
    if (scan_connections() == 0) {
      if (!cfg.quiet) event("no-service", {{"pid", job.pid}, {"path", job.text}});
      // Message ids start at 1, so 0 tells the caller that nothing was sent and no answer will
      // come.
      if (id_out) *id_out = 0;
      return true;
    }
    Conn* c = free_scan_conn();
    if (!c) return false;
    ScanRequest r;
    r.reply_length = std::uint32_t(kScanReplySize);
    r.message_id = next_id++;
    r.version = job.version;
    r.kind = job.kind;
    r.requester_pid = job.pid;
    r.file_id = job.id.file_id;
    r.volume = job.id.volume;
    r.size = job.id.size;
    // A length forced by the configuration wins. Otherwise, with long paths on, a path over the
    // capacity declares its full length, capped at 0xFFFF to fit the 16-bit field. In the
    // remaining cases no length is passed on.
    std::optional<std::uint16_t> declared = cfg.path_units;
    if (!declared && cfg.long_paths && job.units.size() > kPathCapacityUnits)
      declared = std::uint16_t(std::min<std::size_t>(job.units.size(), 0xFFFF));
    set_request_path(r, job.units, declared);
    std::uint8_t packet[link::kReplyAckPacket + link::kRequestPacket];
    std::size_t at = 0;
    if (c->ack_owed) {
      put_u32(packet, link::kReplyAck);
      put_u32(packet + 4, 0);
      at = link::kReplyAckPacket;
      // Cleared before the send, so if that fails close_conn() does not send the acknowledgement a
      // second time.
      c->ack_owed = false;
    }
    put_u32(packet + at, link::kRequest);
    auto body = encode_request(r);
    std::memcpy(packet + at + 4, body.data(), body.size());
    if (!send_packet(*c, packet, at + link::kRequestPacket)) {
      close_conn(c->fd);
      // The caller keeps the job and tries again later, on another connection if there is one;
      // that attempt gets a new message id.
      return false;
    }
    c->busy = true;
    auto now = Clock::now();
    if (!first_sent) first_sent = now;
    ++requests;
    Outstanding o;
    o.fd = c->fd;
    o.conn_number = c->number;
    o.sent = now;
    o.deadline = now + std::chrono::milliseconds(cfg.reply_timeout_ms);
    o.no_deadline = no_deadline;
    o.kind = job.kind;
    o.pid = job.pid;
    o.path = job.text;
    o.volume = job.id.volume;
    o.file_id = job.id.file_id;
    outstanding[r.message_id] = std::move(o);
    if (id_out) *id_out = r.message_id;
    return true;
  }

  // Requests past their time-out: the driver lets the operation through and frees the slot.
  void expire(Clock::time_point now) {
    for (auto it = outstanding.begin(); it != outstanding.end();) {
      // With a time-out of 0 the deadline equals the send time, so the request is already expired
      // when on_reply() calls this, and the reply is late.
      if (!it->second.no_deadline && it->second.deadline <= now) {
        auto c = conns.find(it->second.fd);
        if (c != conns.end()) c->second.busy = false;
        if (wait == Wait::Journal && journal_id == it->first) journal_id = 0;
        if (!cfg.quiet) event("timed-out", {{"id", it->first}, {"path", it->second.path}});
        live_release(it->first, "timed-out");
        // Kept so that a reply which still arrives can be reported as late with its pid, path and
        // round trip.
        expired[it->first] = std::move(it->second);
        expired_order.push_back(it->first);
        if (expired_order.size() > kMaxExpired) {
          expired.erase(expired_order.front());
          expired_order.pop_front();
        }
        it = outstanding.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Gives poll() its time-out: the earliest request deadline or the script's own, whichever comes
  // first. Suspects' held opens are left out because time does not end them.
  std::optional<Clock::time_point> next_deadline() const {
    std::optional<Clock::time_point> d;
    for (const auto& [id, o] : outstanding)
      if (!o.no_deadline && (!d || o.deadline < *d)) d = o.deadline;
    if (wait_has_deadline && (!d || wait_deadline < *d)) d = wait_deadline;
    return d;
  }

  // An open: a cache hit answers at once, a miss becomes a request.
  OpenJob make_open(std::uint32_t pid, const std::string& path) {
    OpenJob job;
    job.pid = pid;
    job.text = path;
    job.units = path_units_for(path);
    // A file that does not exist still becomes a request, with zero numbers; start_open() then
    // skips the cache lookup.
    job.id = stat_file(path);
    job.version = cfg.request_version;
    return job;
  }

  // True when the open is done (answered from the cache or sent); false: wait for a connection.
  bool start_open(const OpenJob& job) {
    if (cfg.cache && job.id.exists && job.kind == 0) {
      auto hit = cache.find({job.id.volume, job.id.file_id});
      if (hit != cache.end()) {
        ++st.hits;
        ++st.cleanups_seen;
        if (!cfg.quiet)
          event("cache-hit", {{"pid", job.pid}, {"path", job.text}, {"verdict", hit->second}});
        return true;
      }
    }
    if (!try_send(job, nullptr)) {
      // The job is kept for the retry. The caller has to set a wait state, or already be in one,
      // for it to be picked up.
      pending_open = job;
      return false;
    }
    // Reached only once the open is settled, so an open that had to wait for a connection is
    // counted once.
    if (job.kind == 0) ++st.misses;
    ++st.cleanups_seen;
    return true;
  }

  void perform_write(std::uint32_t pid, const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
      std::string line = "written by pid " + std::to_string(pid) + "\n";
      ssize_t w = ::write(fd, line.data(), line.size());
      (void)w;
      ::close(fd);
    }
    // Read after the write, so that a file which the write has just created has its numbers.
    FileId id = stat_file(path);
    ++st.cleanups_seen;
    ++st.cleanups_file_modified;
    auto hit = cache.find({id.volume, id.file_id});
    if (hit != cache.end()) {
      // The cached verdict was for the old content; the next open of the file becomes a request
      // again.
      cache.erase(hit);
      ++st.invalidated_by_writes;
      st.entries = std::uint32_t(cache.size());
    }
    if (!cfg.quiet) event("written", {{"pid", pid}, {"path", path}});
  }

  // ---- script ----------------------------------------------------------------------------
  void set_wait_deadline(std::uint32_t ms) {
    wait_has_deadline = true;
    wait_deadline = Clock::now() + std::chrono::milliseconds(ms);
  }

  void fail_wait(const char* what) {
    event("wait-timeout", {{"waiting-for", what}});
    // Code 3 tells a wait that ran out from the start failures, which main() reports as 1 and 2.
    // The run ends even if it was told to stay.
    exit_code = 3;
    exit_now = true;
  }

  // Whether the current wait is over; may finish the action that waited.
  bool wait_done() {
    auto now = Clock::now();
    switch (wait) {
      case Wait::None: return true;
      case Wait::Connections:
        if (scan_connections() >= wait_connections) return true;
        if (now >= wait_deadline) fail_wait("connections");
        return false;
      // Timed-out requests have left outstanding, so replies that never come do not block this
      // wait.
      case Wait::Idle: return outstanding.empty();
      case Wait::Commands:
        if (commands_answered >= wait_commands) return true;
        if (now >= wait_deadline) fail_wait("commands");
        return false;
      case Wait::Sleep: return now >= wait_deadline;
      case Wait::FreeConn: {
        // Moved out before the call, because start_open() fills pending_open again when no
        // connection is free.
        OpenJob job = std::move(*pending_open);
        pending_open.reset();
        return start_open(std::move(job));
      }
      case Wait::Journal:
        if (journal_id != 0 && outstanding.count(journal_id)) return false;
        perform_write(pending_write.pid, pending_write.path);
        return true;
      case Wait::Write: {
        // The notification has not gone out yet: it needs a free scan connection.
        OpenJob job = std::move(*pending_open);
        pending_open.reset();
        std::uint64_t id = 0;
        // Sent directly and not through start_open(): the notification must not be answered from
        // the cache or counted as an open.
        if (!try_send(job, &id)) {
          pending_open = std::move(job);
          return false;
        }
        if (id == 0) {
          // Without a service the write goes ahead unannounced.
          perform_write(pending_write.pid, pending_write.path);
          return true;
        }
        journal_id = id;
        wait = Wait::Journal;
        return wait_done();
      }
      case Wait::Replay: return replay_step();
    }
    return true;
  }

  bool replay_step() {
    // A replay waits here for its first connection until the deadline; while a connection exists,
    // the deadline is not looked at.
    if (scan_connections() == 0) {
      if (Clock::now() >= wait_deadline) fail_wait("connections");
      return false;
    }
    for (;;) {
      // The job that found no free connection goes first, which keeps the order of the files.
      if (pending_open) {
        OpenJob job = std::move(*pending_open);
        pending_open.reset();
        if (!start_open(std::move(job))) return false;
        continue;
      }
      if (replay_pos >= replay_total) return true;
      const OpenJob& job = replay_jobs[replay_pos % replay_jobs.size()];
      // Advanced before the attempt: if that fails, the job waits in pending_open, and a position
      // left unchanged would send it twice.
      ++replay_pos;
      if (!start_open(job)) return false;
    }
  }

  void bad_line(const std::string& line) { event("bad-script-line", {{"line", line}}); }

  void execute(const std::string& line) {
    std::string_view rest = line;
    std::string verb = take_word(rest);
    if (verb.empty() || verb[0] == '#') return;
    // Also reads the counts, versions and durations of other verbs. An empty or non-decimal word
    // gives no value, and the line is then reported as bad.
    auto pid_word = [&]() { return vl::parse_decimal_u64(take_word(rest)); };
    wait_has_deadline = false;
    if (verb == "open" || verb == "open-version") {
      std::uint32_t version = cfg.request_version;
      if (verb == "open-version") {
        auto v = pid_word();
        if (!v || *v > UINT32_MAX) return bad_line(line);
        version = std::uint32_t(*v);
      }
      auto pid = pid_word();
      std::string path(rest_text(rest));
      if (!pid || *pid > UINT32_MAX || path.empty()) return bad_line(line);
      OpenJob job = make_open(std::uint32_t(*pid), path);
      job.version = version;
      if (!start_open(std::move(job))) wait = Wait::FreeConn;
    } else if (verb == "open-utf16") {
      auto pid = pid_word();
      if (!pid || *pid > UINT32_MAX) return bad_line(line);
      OpenJob job;
      job.pid = std::uint32_t(*pid);
      job.version = cfg.request_version;
      for (std::string w = take_word(rest); !w.empty(); w = take_word(rest)) {
        char* end = nullptr;
        unsigned long v = std::strtoul(w.c_str(), &end, 16);
        if (*end || v > 0xFFFF) return bad_line(line);
        // The units are taken as written in hexadecimal, so a script can send sequences that no
        // valid UTF-8 path could produce, such as D800 alone. The job has no file numbers, so its
        // verdict is not cached.
        job.units.push_back(char16_t(v));
      }
      job.text = vl::utf16_to_utf8(job.units);
      if (!start_open(std::move(job))) wait = Wait::FreeConn;
    } else if (verb == "write") {
      auto pid = pid_word();
      std::string path(rest_text(rest));
      if (!pid || *pid > UINT32_MAX || path.empty()) return bad_line(line);
      pending_write = {std::uint32_t(*pid), path};
      // Only a suspect's write needs the notification first; another process writes at once.
      if (!suspects.count(std::uint32_t(*pid))) {
        perform_write(pending_write.pid, path);
        return;
      }
      ++st.suspect_writes;
      OpenJob job = make_open(std::uint32_t(*pid), path);
      job.kind = kKindJournal;
      pending_open = std::move(job);
      // Set even if a connection is free: advance() calls wait_done() straight away, which sends
      // the notification.
      wait = Wait::Write;
    } else if (verb == "add-suspect" || verb == "remove-suspect") {
      auto pid = pid_word();
      if (!pid || *pid > UINT32_MAX) return bad_line(line);
      if (verb == "add-suspect")
        suspects.insert(std::uint32_t(*pid));
      else
        suspects.erase(std::uint32_t(*pid));
      suspects_changed();
    } else if (verb == "clear-suspects") {
      suspects.clear();
      suspects_changed();
    } else if (verb == "wait-connections") {
      auto n = pid_word();
      if (!n) return bad_line(line);
      wait_connections = std::size_t(*n);
      set_wait_deadline(cfg.connect_timeout_ms);
      wait = Wait::Connections;
    } else if (verb == "wait-commands") {
      auto n = pid_word();
      if (!n) return bad_line(line);
      wait_commands = *n;
      set_wait_deadline(cfg.connect_timeout_ms);
      wait = Wait::Commands;
    } else if (verb == "wait-idle") {
      wait = Wait::Idle;
    } else if (verb == "sleep") {
      auto ms = pid_word();
      if (!ms) return bad_line(line);
      // Capped at 86400000 ms, which is one day and fits the 32-bit parameter.
      set_wait_deadline(std::uint32_t(std::min<std::uint64_t>(*ms, 86400000)));
      wait = Wait::Sleep;
    } else if (verb == "replay") {
      std::string folder = take_word(rest);
      auto repeat = vl::parse_decimal_u64(take_word(rest)).value_or(1);
      replay_pid = std::uint32_t(vl::parse_decimal_u64(take_word(rest)).value_or(4242));
      std::vector<std::string> files;
      std::error_code ec;
      for (std::filesystem::recursive_directory_iterator it(folder, ec), end; !ec && it != end;
           it.increment(ec)) {
        if (it->is_regular_file(ec)) files.push_back(it->path().string());
        if (files.size() >= kMaxReplayFiles) break;
      }
      // Directory order is unspecified; sorting makes repeated replays of a folder send the same
      // sequence.
      std::sort(files.begin(), files.end());
      if (files.empty()) return bad_line(line);
      replay_jobs.clear();
      // The file numbers are read once per file here, so the repeats measure the port and not the
      // file system.
      for (const auto& f : files) replay_jobs.push_back(make_open(replay_pid, f));
      replay_pos = 0;
      // A repeat count of 0 is treated as 1.
      replay_total = replay_jobs.size() * std::size_t(std::max<std::uint64_t>(repeat, 1));
      set_wait_deadline(cfg.connect_timeout_ms);
      wait = Wait::Replay;
    } else if (verb == "drop") {
      drop_all();
      event("dropped");
    } else if (verb == "unload") {
      // An unloaded driver keeps nothing: its suspect set and verdict cache go with it.
      drop_all();
      stop_listening();
      suspects.clear();
      cache.clear();
      st.entries = 0;
      event("unloaded");
    } else if (verb == "reload") {
      // Does nothing while the socket is still open, so reload matters only after unload or a
      // failed listen.
      if (listen_fd < 0) {
        auto r = listen_now();
        if (!r) event("error", {{"text", r.error()}});
      }
    } else if (verb == "mark") {
      event("mark", {{"text", std::string(rest_text(rest))}});
    } else if (verb == "exit") {
      exit_now = true;
    } else {
      bad_line(line);
    }
  }

  // Runs script lines until one has to wait. True when the script has ended.
  bool advance() {
    for (;;) {
      // Tested first in each round, so neither a waiting step nor a further line runs once the
      // exit was asked for.
      if (exit_now) return true;
      if (wait != Wait::None) {
        if (!wait_done()) return false;
        wait = Wait::None;
        wait_has_deadline = false;
      }
      if (pc >= script.size()) return true;
      execute(script[pc++]);
    }
  }

  void summary() {
    nlohmann::json j;
    j["requests"] = requests;
    j["answered"] = answered;
    j["late"] = late;
    j["abandoned"] = abandoned;
    double secs = 0;
    // Measured from the first request to the last answer, so idle time before and after does not
    // lower the rate.
    if (first_sent && last_answer)
      secs = std::chrono::duration<double>(*last_answer - *first_sent).count();
    j["seconds"] = secs;
    j["rps"] = secs > 0 ? double(answered) / secs : 0.0;
    std::vector<std::uint32_t> s = samples_ns;
    auto pct = [&](double q) -> double {
      if (s.empty()) return 0.0;
      // The index is the fraction times the count, kept below the end: 200 samples put the median
      // at index 100, and a single sample serves both percentiles. nth_element() reorders the
      // array, hence the copy.
      std::size_t k = std::min(s.size() - 1, std::size_t(q * double(s.size())));
      std::nth_element(s.begin(), s.begin() + std::ptrdiff_t(k), s.end());
      return double(s[k]) / 1000.0;
    };
    j["p50_us"] = pct(0.50);
    j["p99_us"] = pct(0.99);
    event("summary", j);
  }

  int run() {
    if (script.empty()) cfg.stay = true;  // no script: serve until stopped
    bool script_over = false;
    for (;;) {
      if (!script_over) script_over = advance();
      // Runs before flush_acks(), so a held open can take an owed acknowledgement along in its
      // packet.
      pump_live();
      flush_acks();
      if (exit_now) break;
      // The end of the script is not enough: requests still out are first answered, timed out or
      // abandoned, so that the summary covers them.
      if (script_over && !cfg.stay && outstanding.empty()) break;
      std::vector<pollfd> fds;
      fds.push_back({wake_r, POLLIN, 0});
      if (live_r >= 0) fds.push_back({live_r, POLLIN, 0});
      if (listen_fd >= 0) fds.push_back({listen_fd, POLLIN, 0});
      for (const auto& [fd, c] : conns) fds.push_back({fd, POLLIN, 0});
      int timeout = -1;
      if (auto d = next_deadline()) {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*d - Clock::now()).count();
        // The conversion cuts off fractions, so one is added: with 12.7 ms left, poll() waits 13
        // and does not wake just before the deadline. A deadline already past gives 0.
        timeout = int(std::clamp<long long>(ms + 1, 0, 1000));
      }
      if (wait == Wait::Connections || wait == Wait::Replay || wait == Wait::Commands) timeout = timeout < 0 ? 50 : std::min(timeout, 50);
      int n = ::poll(fds.data(), fds.size(), timeout);
      if (n < 0 && errno != EINTR) break;
      if (n > 0) {
        if (fds[0].revents) {
          char b[64];
          if (::read(wake_r, b, sizeof b) > 0) break;
        }
        for (std::size_t i = 1; i < fds.size(); ++i) {
          if (!fds[i].revents) continue;
          if (fds[i].fd == live_r) continue;  // drained by pump_live
          if (fds[i].fd == listen_fd)
            accept_all();
          else
            read_conn(fds[i].fd);
        }
      }
      expire(Clock::now());
    }
    // The watcher stops first, so that closing the connections does not queue or release held
    // opens one by one.
    stop_live();
    drop_all();
    stop_listening();
    summary();
    return exit_code;
  }
};

Sim::Sim(SimConfig config, Emit emit) : impl_(new Impl) {
  impl_->cfg = std::move(config);
  impl_->emit = std::move(emit);
  impl_->socket_path =
      impl_->cfg.socket_path.empty() ? link::port_socket_path() : impl_->cfg.socket_path;
  int p[2];
  // Made here and not in run(), so a stop() that comes early leaves its byte for the first poll().
  if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) == 0) {
    impl_->wake_r = p[0];
    impl_->wake_w = p[1];
  }
}

Sim::~Sim() {
  // Joins the watcher's thread before live_w, to which that thread writes, is closed. run() may
  // have done this and the following steps already; each of them accepts a second call.
  impl_->stop_live();
  if (impl_->live_r >= 0) ::close(impl_->live_r);
  if (impl_->live_w >= 0) ::close(impl_->live_w);
  impl_->emit = nullptr;
  impl_->drop_all();
  impl_->stop_listening();
  impl_->remove_pid_file();
  if (impl_->wake_r >= 0) ::close(impl_->wake_r);
  if (impl_->wake_w >= 0) ::close(impl_->wake_w);
  delete impl_;
}

void Sim::add_script_line(std::string line) { impl_->script.push_back(std::move(line)); }

void Sim::read_script(std::istream& in) {
  for (std::string line; std::getline(in, line);) add_script_line(line);
}

vl::Result<bool> Sim::start() {
  auto r = impl_->listen_now();
  if (!r) return r;
  // Written once the socket is listening, so a process that waits for this file can connect at
  // once.
  impl_->write_pid_file();
  return impl_->start_live();
}

int Sim::run() { return impl_->run(); }

void Sim::stop() {
  // The byte's value does not matter; run() leaves its loop on reading anything from this pipe.
  char b = 'x';
  ssize_t w = ::write(impl_->wake_w, &b, 1);
  (void)w;
}

KernelCacheStats Sim::stats() const {
  // Works on a copy, and takes both sizes from the containers because the stored fields may lag
  // behind them.
  KernelCacheStats s = impl_->st;
  s.entries = std::uint32_t(impl_->cache.size());
  s.suspects = std::uint32_t(impl_->suspects.size());
  return s;
}

const char* sim_usage() {
  return "usage: vlcflt-sim [options] [--script FILE|-] [--replay FOLDER [--repeat N] [--pid P]]\n"
         "  --slots N              connections held at once (default 16)\n"
         "  --reply-timeout-ms N   wait this long for a reply, then let the operation through\n"
         "                         (default 5000; 0 makes every reply late); a live suspect's\n"
         "                         open has no time-out\n"
         "  --no-cache             no verdict cache: every open becomes a request\n"
         "  --protocol-version N   send requests with this version (fault: 3)\n"
         "  --path-units N         declare N path units in every request (fault: 600)\n"
         "  --long-paths           declare the whole length of paths longer than 512 units\n"
         "  --unpaired-surrogates  end every path with an unpaired high surrogate\n"
         "  --refuse               refuse every connection\n"
         "  --fail-query-stats     fail QueryStats, as a driver of another protocol\n"
         "  --drop-after N         drop every connection after N answered requests\n"
         "  --exec LINE            run one script line (may repeat; before --script)\n"
         "  --stay                 keep serving after the script has ended\n"
         "  --quiet                only the listening and summary lines\n"
         "  --watch FOLDER         live mode (may repeat): opens by suspects (members of the\n"
         "                         service's tree groups, the suspect set and its descendants)\n"
         "                         in the folder and below, in any mode, wait for their own\n"
         "                         kind-1 answer (denied without a service), and programs\n"
         "                         started from there for the kind-0 verdict, denied on a block\n"
         "                         (fanotify, root)\n";
}

vl::Result<SimCommandLine> parse_sim_args(const std::vector<std::string>& args) {
  SimCommandLine cl;
  std::string replay;
  std::uint64_t repeat = 1, pid = 4242;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= args.size()) return std::nullopt;
      // Moves the outer loop past the value, so that it is not read as an option in the next
      // round.
      return args[++i];
    };
    auto number = [&](std::uint64_t max) -> std::optional<std::uint64_t> {
      auto v = value();
      if (!v) return std::nullopt;
      auto n = vl::parse_decimal_u64(*v);
      // The limit is checked before the callers cast, so narrowing to 32 or 16 bits loses nothing.
      if (!n || *n > max) return std::nullopt;
      return n;
    };
    // The reference was bound before the index moved, so the message names the option and not its
    // value.
    auto bad = [&]() { return vl::err("bad or missing value for " + a); };
    if (a == "--slots") {
      auto n = number(1u << 20);
      if (!n) return bad();
      cl.config.slots = std::size_t(*n);
    } else if (a == "--reply-timeout-ms") {
      auto n = number(86400000);
      if (!n) return bad();
      cl.config.reply_timeout_ms = std::uint32_t(*n);
    } else if (a == "--connect-timeout-ms") {
      auto n = number(86400000);
      if (!n) return bad();
      cl.config.connect_timeout_ms = std::uint32_t(*n);
    } else if (a == "--protocol-version") {
      auto n = number(UINT32_MAX);
      if (!n) return bad();
      cl.config.request_version = std::uint32_t(*n);
    } else if (a == "--path-units") {
      auto n = number(0xFFFF);
      if (!n) return bad();
      cl.config.path_units = std::uint16_t(*n);
    } else if (a == "--drop-after") {
      auto n = number(UINT64_MAX);
      if (!n) return bad();
      cl.config.drop_after = *n;
    } else if (a == "--repeat") {
      auto n = number(1u << 24);
      if (!n) return bad();
      repeat = *n;
    } else if (a == "--pid") {
      auto n = number(UINT32_MAX);
      if (!n) return bad();
      pid = *n;
    } else if (a == "--script") {
      auto v = value();
      if (!v) return bad();
      cl.script = *v;
    } else if (a == "--replay") {
      auto v = value();
      if (!v) return bad();
      replay = *v;
    } else if (a == "--exec") {
      auto v = value();
      if (!v) return bad();
      cl.lines.push_back(*v);
    } else if (a == "--watch") {
      auto v = value();
      if (!v) return bad();
      cl.config.watch.push_back(*v);
    } else if (a == "--no-cache") {
      cl.config.cache = false;
    } else if (a == "--long-paths") {
      cl.config.long_paths = true;
    } else if (a == "--unpaired-surrogates") {
      cl.config.unpaired_surrogate = true;
    } else if (a == "--refuse") {
      cl.config.refuse_all = true;
    } else if (a == "--fail-query-stats") {
      cl.config.fail_query_stats = true;
    } else if (a == "--stay") {
      cl.config.stay = true;
    } else if (a == "--quiet") {
      cl.config.quiet = true;
    } else {
      return vl::err("unknown argument " + a);
    }
  }
  // Built after the loop, so --repeat and --pid may stand before or after --replay. The line
  // follows those from --exec, and main() adds these before the script file.
  if (!replay.empty())
    cl.lines.push_back("replay " + replay + " " + std::to_string(repeat) + " " + std::to_string(pid));
  return cl;
}

}  // namespace vl::fltsim
