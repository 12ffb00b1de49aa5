/*
 * Turns lines of JSON text into process and file events and hands them to the same callbacks that
 * live sessions use. Text is cut into lines, each line is checked in full and built into an event,
 * the clock is moved if the line carries a tick, and only then is the event delivered. A line that
 * fails a check is counted with its reason, and the replay goes on with the next.
 */
#include "response/events/replay.h"

#include <fmt/format.h>

#include <limits>
#include <optional>

#include "common/file_io.h"
#include "common/json.h"

namespace vl::response::events {
namespace {

using Json = nlohmann::json;

// An unsigned member no larger than `max`; nothing when absent; an error text when invalid.
vl::Result<std::optional<std::uint64_t>> unsigned_member(const Json& obj, const char* key, std::uint64_t max) {
  auto it = obj.find(key);
  if (it == obj.end()) return std::optional<std::uint64_t>();
  // Takes a non-negative integer in either signed or unsigned storage; -1, 1.0 and "1" are all
  // refused.
  if (!it->is_number_unsigned() && !(it->is_number_integer() && it->get<std::int64_t>() >= 0))
    return vl::err(fmt::format("\"{}\" is not an unsigned integer", key));
  std::uint64_t v = it->get<std::uint64_t>();
  if (v > max) return vl::err(fmt::format("\"{}\" is larger than {}", key, max));
  return std::optional<std::uint64_t>(v);
}

// Callers test twice: a failed result means an invalid member, and a good result holding nothing
// means an absent one.
vl::Result<std::optional<std::string>> text_member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return std::optional<std::string>();
  if (!it->is_string()) return vl::err(fmt::format("\"{}\" is not a string", key));
  const auto& s = it->get_ref<const std::string&>();
  if (s.size() > kReplayMaxTextBytes)
    return vl::err(fmt::format("\"{}\" is longer than {} bytes", key, kReplayMaxTextBytes));
  return std::optional<std::string>(s);
}

// `event` is set whenever parse_line succeeds, so replay_events dereferences it without a test.
struct LineEvent {
  bool file = false;
  std::optional<std::uint64_t> tick_ms;
  std::optional<PropertyEvent> event;
};

vl::Result<LineEvent> parse_line(std::string_view line) {
  auto doc = vl::parse_json(line);
  if (!doc) return vl::err(doc.error());
  if (!doc->is_object()) return vl::err("not an object");
  const Json& o = *doc;
  auto session = text_member(o, "session");
  if (!session) return vl::err(session.error());
  if (!*session || (**session != "process" && **session != "file"))
    return vl::err("\"session\" must be \"process\" or \"file\"");
  LineEvent out;
  out.file = **session == "file";
  auto id = unsigned_member(o, "id", 0xFFFF);
  auto pid = unsigned_member(o, "pid", 0xFFFFFFFFu);
  auto ppid = unsigned_member(o, "ppid", 0xFFFFFFFFu);
  auto object = unsigned_member(o, "file_object", std::numeric_limits<std::uint64_t>::max());
  // The limit leaves room for the multiplication by 10000 below, which therefore cannot overflow.
  auto time = unsigned_member(o, "time_ms", std::numeric_limits<std::uint64_t>::max() / 10000);
  auto tick = unsigned_member(o, "tick_ms", std::numeric_limits<std::uint64_t>::max());
  auto image = text_member(o, "image");
  auto name = text_member(o, "name");
  // Every member is checked whatever the session, so a file line with a bad "ppid" is rejected
  // although it would not use it.
  for (const auto* r : {&id, &pid, &ppid, &object, &time, &tick})
    if (!*r) return vl::err(r->error());
  for (const auto* r : {&image, &name})
    if (!*r) return vl::err(r->error());
  if (!*id) return vl::err("\"id\" is missing");
  if (!*pid) return vl::err("\"pid\" is missing");
  out.tick_ms = *tick;
  std::uint32_t p = std::uint32_t(**pid);
  // Milliseconds become units of 100 ns, which on_file_event divides back: 1500 is stored as
  // 15000000 and arrives as 1500.
  std::uint64_t stamp = time->value_or(0) * 10000;
  PropertyEvent e(std::uint16_t(**id), out.file ? p : 0, stamp);
  if (out.file) {
    // The property name has to be the one on_file_event asks for under this id, or the name would
    // not be found.
    if (*name) e.set_text(**id == 26 || **id == 27 ? "FilePath" : "FileName", **name);
    if (*object) e.set_u64("FileObject", **object);
  } else {
    e.set_u32("ProcessID", p);
    if (*ppid) e.set_u32("ParentProcessID", std::uint32_t(**ppid));
    if (*image) e.set_text("ImageName", **image);
  }
  out.event = std::move(e);
  return out;
}

}  // namespace

ReplayStats replay_events(std::string_view text, const ProcessContext* process, EventSink* files,
                          ReplayClock* clock) {
  ReplayStats stats;
  std::size_t line_no = 0;
  auto reject = [&](std::string what) {
    ++stats.rejected;
    if (stats.errors.size() < kReplayMaxErrors) stats.errors.push_back(fmt::format("line {}: {}", line_no, what));
  };
  while (!text.empty()) {
    // Tested only while text remains, so exactly kReplayMaxLines lines do not count as truncated.
    // Blank lines use up the limit as well.
    if (line_no == kReplayMaxLines) {
      stats.truncated = true;
      break;
    }
    ++line_no;
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without a newline takes the rest and leaves the text empty, which ends the loop.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find_first_not_of(" \t") == std::string_view::npos) continue;
    if (line.size() > kReplayMaxLineBytes) {
      reject(fmt::format("longer than {} bytes", kReplayMaxLineBytes));
      continue;
    }
    auto parsed = parse_line(line);
    if (!parsed) {
      reject(parsed.error());
      continue;
    }
    // Set before delivery because a stop event reads the tick while it is handled. A line without
    // a tick leaves the clock where it was.
    if (clock && parsed->tick_ms) clock->set(*parsed->tick_ms);
    if (parsed->file) {
      if (files) on_file_event(*files, *parsed->event);
    } else if (process) {
      on_process_event(*process, *parsed->event);
    }
    // Counts each line that parsed, including one whose callback is null.
    ++stats.delivered;
  }
  return stats;
}

vl::Result<ReplayStats> replay_file(const std::filesystem::path& path, const ProcessContext* process,
                                    EventSink* files, ReplayClock* clock) {
  // The whole file is read first, so a read error leaves the callbacks and the clock untouched.
  auto bytes = vl::read_file_bytes(path, kReplayMaxFileBytes);
  if (!bytes) return vl::err(bytes.error());
  return replay_events(*bytes, process, files, clock);
}

}  // namespace vl::response::events
