// The Linux file session: fanotify with directory file handles and names. While the tracker has
// the provider on, every file system under the configured roots is marked; the consumer turns
// each kernel event into the Kernel-File events the tracker knows (ids 30, 12, 16, 27, 26).
// Names are resolved only when asked, so an event of an unwatched process costs one lookup.
// Writes through a shared mapping make no modify event: the close of a file opened for writing
// counts as its write when no modify event came since the process last closed it.
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <unordered_set>

#include "common/text.h"
#include "response/events/sessions_posix.h"

namespace vl::response::events::posix {
namespace {

constexpr std::uint64_t kBaseMask = FAN_OPEN | FAN_MODIFY | FAN_CLOSE_WRITE | FAN_CREATE | FAN_DELETE;
// Files with a modify event and no close yet, by process and file; emptied when it grows past
// this (a close may then count a write twice, which the tracker's window of distinct files
// absorbs).
constexpr std::size_t kMaxModifiedOpen = 65536;

struct Fsid {
  std::int32_t val[2] = {0, 0};
  bool operator==(const Fsid&) const = default;
};

// One marked file system: its id and a descriptor inside it for open_by_handle_at.
struct MountRef {
  Fsid fsid;
  int fd = -1;
  bool marked = false;  // the file system took the mark (pseudo file systems without handles refuse it)
};

// A view of one file-handle record of an event: the file system, the handle bytes (the kernel's
// struct file_handle) and, for the directory records, the entry name.
struct FidRecord {
  Fsid fsid;
  std::string_view handle;  // struct file_handle: handle_bytes, handle_type, f_handle
  std::string_view name;
  bool present = false;
};

std::uint64_t fnv1a(std::string_view a, std::string_view b) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (std::string_view part : {a, b})
    for (unsigned char c : part) h = (h ^ c) * 0x100000001b3ull;
  return h ? h : 1;
}

// The event's info records, bounds-checked.
struct EventInfo {
  FidRecord dir;      // DFID_NAME: the parent folder and the entry name
  FidRecord child;    // FID: the object itself
  FidRecord old_dir;  // OLD_DFID_NAME (FAN_RENAME)
  FidRecord new_dir;  // NEW_DFID_NAME (FAN_RENAME)
};

bool parse_fid(const char* p, std::size_t len, bool with_name, FidRecord& out) {
  constexpr std::size_t head = sizeof(fanotify_event_info_header) + sizeof(Fsid);
  if (len < head + 8) return false;
  std::memcpy(out.fsid.val, p + sizeof(fanotify_event_info_header), sizeof out.fsid.val);
  std::uint32_t handle_bytes;
  std::memcpy(&handle_bytes, p + head, 4);
  if (handle_bytes > len - head - 8) return false;
  out.handle = std::string_view(p + head, 8 + handle_bytes);
  if (with_name) {
    const char* name = p + head + 8 + handle_bytes;
    std::size_t room = len - head - 8 - handle_bytes;
    const void* nul = std::memchr(name, '\0', room);
    if (!nul) return false;
    out.name = std::string_view(name, std::size_t(static_cast<const char*>(nul) - name));
  }
  out.present = true;
  return true;
}

// `event` points at one whole event of `meta.event_len` bytes (records are only 4-byte aligned,
// so every field is copied out).
EventInfo parse_info(const char* event, const fanotify_event_metadata& meta) {
  EventInfo info;
  if (meta.metadata_len > meta.event_len) return info;
  const char* p = event + meta.metadata_len;
  const char* end = event + meta.event_len;
  while (std::size_t(end - p) >= sizeof(fanotify_event_info_header)) {
    fanotify_event_info_header h;
    std::memcpy(&h, p, sizeof h);
    if (h.len < sizeof h || h.len > std::size_t(end - p)) break;
    switch (h.info_type) {
      case FAN_EVENT_INFO_TYPE_DFID_NAME: parse_fid(p, h.len, true, info.dir); break;
      case FAN_EVENT_INFO_TYPE_FID: parse_fid(p, h.len, false, info.child); break;
      case FAN_EVENT_INFO_TYPE_OLD_DFID_NAME: parse_fid(p, h.len, true, info.old_dir); break;
      case FAN_EVENT_INFO_TYPE_NEW_DFID_NAME: parse_fid(p, h.len, true, info.new_dir); break;
      default: break;
    }
    p += h.len;
  }
  return info;
}

class FanotifySession;

// One Kernel-File event made from a fanotify event; its name is resolved on first request.
class FanotifyRecord final : public EventRecord {
 public:
  FanotifyRecord(const FanotifySession& s, std::uint16_t id, std::uint32_t pid, std::uint64_t stamp,
                 const FidRecord& named, const FidRecord& object)
      : s_(s), id_(id), pid_(pid), stamp_(stamp), named_(named), object_(object) {}
  std::uint16_t id() const override { return id_; }
  std::uint32_t process_id() const override { return pid_; }
  std::uint64_t timestamp() const override { return stamp_; }
  std::optional<std::string> property(std::string_view name) const override;

 private:
  const FanotifySession& s_;
  std::uint16_t id_;
  std::uint32_t pid_;
  std::uint64_t stamp_;
  const FidRecord& named_;
  const FidRecord& object_;
};

class FanotifySession final : public TraceSession {
 public:
  FanotifySession(int fd, int stop_fd, std::vector<MountRef> mounts)
      : fd_(fd), stop_fd_(stop_fd), mounts_(std::move(mounts)) {}
  ~FanotifySession() override {
    close(fd_);
    close(stop_fd_);
    for (const MountRef& m : mounts_) close(m.fd);
  }

  std::uint32_t enable_file_provider(bool on) override {
    std::lock_guard lock(mutex_);
    if (!on) {
      // The marks' events are taken away rather than the marks flushed: a mark the kernel holds
      // for another listener's pending permission event stays alive past a flush and would go
      // on reporting, while its events, once removed, are gone at once. What was queued before
      // is still delivered.
      int first_error = 0;
      for (MountRef& m : mounts_) {
        if (!m.marked) continue;
        if (fanotify_mark(fd_, FAN_MARK_REMOVE | FAN_MARK_FILESYSTEM, mask_, m.fd, nullptr) != 0 && errno != ENOENT &&
            !first_error)
          first_error = errno;
        m.marked = false;
      }
      return std::uint32_t(first_error);
    }
    int first_error = 0;
    bool any = false;
    for (MountRef& m : mounts_) {
      int r = fanotify_mark(fd_, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, mask_, m.fd, nullptr);
      if (r != 0 && errno == EINVAL && (mask_ & FAN_RENAME)) {
        // Kernels before 5.17 have no FAN_RENAME: the new name comes with FAN_MOVED_TO.
        mask_ = kBaseMask | FAN_MOVED_TO;
        r = fanotify_mark(fd_, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, mask_, m.fd, nullptr);
      }
      if (r == 0)
        any = m.marked = true;
      else if (!first_error)
        first_error = errno;
    }
    return any ? 0 : std::uint32_t(first_error ? first_error : ENODEV);
  }

  ConsumeResult consume(const std::function<void(const EventRecord&)>& deliver) override {
    std::vector<std::uint64_t> space(8192);  // 64 KiB, aligned for the event records
    char* buf = reinterpret_cast<char*>(space.data());
    for (;;) {
      int w = wait_readable(fd_, stop_fd_);
      if (w == 0) return {true, 0};
      if (w < 0) return {true, std::uint32_t(-w)};
      ssize_t n = read(fd_, buf, space.size() * sizeof(std::uint64_t));
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return {true, std::uint32_t(errno)};
      }
      std::uint64_t stamp = filetime_now();
      std::size_t at = 0;
      while (std::size_t(n) - at >= sizeof(fanotify_event_metadata)) {
        fanotify_event_metadata meta;
        std::memcpy(&meta, buf + at, sizeof meta);
        if (meta.event_len < sizeof meta || meta.event_len > std::size_t(n) - at) break;
        if (meta.fd >= 0) close(meta.fd);
        if (meta.vers == FANOTIFY_METADATA_VERSION && !(meta.mask & FAN_Q_OVERFLOW))
          handle(buf + at, meta, stamp, deliver);
        at += meta.event_len;
      }
    }
  }

  void stop() override {
    std::uint64_t one = 1;
    (void)!write(stop_fd_, &one, sizeof one);
  }

  // The absolute path of a directory record's entry; nothing when its folder is gone.
  std::optional<std::string> path_of(const FidRecord& r) const {
    if (!r.present) return std::nullopt;
    int mount_fd = -1;
    for (const MountRef& m : mounts_)
      if (m.fsid == r.fsid) mount_fd = m.fd;
    if (mount_fd < 0 || r.handle.size() < 8) return std::nullopt;
    std::vector<std::uint64_t> aligned((r.handle.size() + 7) / 8);
    std::memcpy(aligned.data(), r.handle.data(), r.handle.size());
    int dir = open_by_handle_at(mount_fd, reinterpret_cast<file_handle*>(aligned.data()), O_PATH | O_CLOEXEC);
    if (dir < 0) return std::nullopt;
    auto folder = read_link("/proc/self/fd/" + std::to_string(dir));
    close(dir);
    if (!folder) return std::nullopt;
    if (r.name.empty() || r.name == ".") return folder;
    return (*folder == "/" ? std::string() : *folder) + "/" + std::string(r.name);
  }

 private:
  void handle(const char* event, const fanotify_event_metadata& meta, std::uint64_t stamp,
              const std::function<void(const EventRecord&)>& deliver) {
    EventInfo info = parse_info(event, meta);
    auto pid = std::uint32_t(meta.pid);
    auto emit = [&](std::uint16_t id, const FidRecord& named) {
      deliver(FanotifyRecord(*this, id, pid, stamp, named, info.child));
    };
    auto open_key = [&] {
      std::string who(reinterpret_cast<const char*>(&pid), sizeof pid);
      const FidRecord& o = info.child.present ? info.child : info.dir;
      return fnv1a(who, std::string(o.handle) + std::string(info.child.present ? std::string_view() : o.name));
    };
    // The order in which Windows reports one file's life: created, opened, written, renamed,
    // deleted.
    if (meta.mask & FAN_CREATE) emit(kFileCreateNewFile, info.dir);
    if (meta.mask & FAN_OPEN) emit(kFileCreate, info.dir);
    if (meta.mask & FAN_MODIFY) {
      emit(kFileWrite, info.dir);
      if (modified_open_.size() >= kMaxModifiedOpen) modified_open_.clear();
      modified_open_.insert(open_key());
    }
    if (meta.mask & FAN_CLOSE_WRITE) {
      // Written through a mapping (or not at all) when no modify event came.
      if (modified_open_.erase(open_key()) == 0) emit(kFileWrite, info.dir);
    }
    if (meta.mask & FAN_RENAME) {
      // A rename on Windows comes after an open of the file by its old name, which is how the
      // old name reaches the tracker: the same here.
      emit(kFileCreate, info.old_dir);
      emit(kFileRenamePath, info.new_dir);
    }
    if (meta.mask & FAN_MOVED_TO) emit(kFileRenamePath, info.dir);
    if (meta.mask & FAN_DELETE) emit(kFileDeletePath, info.dir);
  }

  int fd_;
  int stop_fd_;
  std::vector<MountRef> mounts_;
  std::mutex mutex_;
  std::uint64_t mask_ = kBaseMask | FAN_RENAME;
  std::unordered_set<std::uint64_t> modified_open_;  // the consumer thread's own
};

std::optional<std::string> FanotifyRecord::property(std::string_view name) const {
  if (name == "FileObject") {
    const FidRecord& o = object_.present ? object_ : named_;
    if (!o.present) return std::nullopt;
    std::uint64_t v = fnv1a(o.handle, object_.present ? std::string_view() : o.name);
    std::string b(8, '\0');
    for (int i = 0; i < 8; ++i) b[i] = char((v >> (8 * i)) & 0xFF);
    return b;
  }
  bool wants = (name == "FileName" && (id_ == kFileCreate || id_ == kFileCreateNewFile)) ||
               (name == "FilePath" && (id_ == kFileDeletePath || id_ == kFileRenamePath));
  if (!wants) return std::nullopt;
  auto path = s_.path_of(named_);
  if (!path) return std::nullopt;
  return utf16le_property(*path);
}

// The root folder, then the mount points from /proc/self/mountinfo (the fifth field, with its
// octal escapes). The list holds only mounts seen from this process's root: under a chroot whose
// root folder is not itself a mount point, the file system holding it is not listed at all.
std::vector<std::filesystem::path> all_mount_points() {
  std::vector<std::filesystem::path> out{"/"};
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string id, parent, dev, root, mount;
    if (!(f >> id >> parent >> dev >> root >> mount)) continue;
    std::string unescaped;
    for (std::size_t i = 0; i < mount.size(); ++i) {
      if (mount[i] == '\\' && i + 3 < mount.size()) {
        int v = 0;
        bool ok = true;
        for (std::size_t k = 1; k <= 3; ++k) {
          char c = mount[i + k];
          ok = ok && c >= '0' && c <= '7';
          v = v * 8 + (c - '0');
        }
        if (ok) {
          unescaped.push_back(char(v));
          i += 3;
          continue;
        }
      }
      unescaped.push_back(mount[i]);
    }
    out.emplace_back(unescaped);
  }
  return out;
}

}  // namespace

vl::Result<std::shared_ptr<TraceSession>, SessionError> start_fanotify_session(const SessionOptions& options) {
  // Folder handles with names, and the object's own handle for every event (entry events
  // included: FAN_REPORT_TARGET_FID, from Linux 5.17), which gives one file object per file.
  const unsigned base = FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK;
  int fd = -1;
  for (unsigned report : {unsigned(FAN_REPORT_DFID_NAME_TARGET), unsigned(FAN_REPORT_DFID_NAME | FAN_REPORT_FID)}) {
    // No queue limit where allowed: a burst of the machine's file activity must not overflow
    // the queue and lose a watched process's events.
    fd = fanotify_init(base | report | FAN_UNLIMITED_QUEUE, O_RDONLY | O_LARGEFILE | O_CLOEXEC);
    if (fd < 0 && errno == EPERM) fd = fanotify_init(base | report, O_RDONLY | O_LARGEFILE | O_CLOEXEC);
    if (fd >= 0 || errno != EINVAL) break;
  }
  if (fd < 0) {
    int e = errno;
    return vl::Err{SessionError{SessionError::Stage::Start, std::uint32_t(e), e == EPERM || e == EACCES}};
  }
  int stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop_fd < 0) {
    int e = errno;
    close(fd);
    return vl::Err{SessionError{SessionError::Stage::Start, std::uint32_t(e), false}};
  }
  std::vector<MountRef> mounts;
  auto roots = options.file_roots.empty() ? all_mount_points() : options.file_roots;
  for (const auto& root : roots) {
    int mfd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (mfd < 0) continue;
    struct statfs st{};
    Fsid id;
    if (fstatfs(mfd, &st) == 0) std::memcpy(id.val, &st.f_fsid, sizeof id.val);
    bool known = false;
    for (const MountRef& m : mounts) known = known || m.fsid == id;
    if (known || id == Fsid{}) {
      close(mfd);
      continue;
    }
    mounts.push_back(MountRef{id, mfd});
  }
  return std::shared_ptr<TraceSession>(std::make_shared<FanotifySession>(fd, stop_fd, std::move(mounts)));
}

}  // namespace vl::response::events::posix
