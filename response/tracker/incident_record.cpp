/*
 * Turns the state kept for one process tree into an incident record: evidence, process chain,
 * trigger, actions and a plain-language story. The work starts in build_incident, which fills an
 * Incident inside tracker.with_state and carries it out by value, so nothing later reads the
 * tracker's state. The finished record is then printed, turned into one JSON line, written as a
 * file named after its id, and added to the period statistics if these are linked. The small
 * helpers above it only format text: strings are quoted and escaped one by one, and lists are
 * joined from parts that are already JSON.
 */
#include "response/tracker/incident_record.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "common/local_time.h"
#include "common/stored_file.h"
#include "common/text.h"
#include "reports/report_json.h"

namespace vl::response::tracker {
namespace {

// Adds no quoting or escaping, so the parts must already be valid JSON. An empty list gives an
// empty string, which incident_line's brackets turn into "[]".
std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += ',';
    out += parts[i];
  }
  return out;
}

// fmt would write "nan" or "inf", and neither is a JSON number. A finite 0.5 becomes "0.500000".
std::string score_text(double score) { return std::isfinite(score) ? fmt::format("{:.6f}", score) : "0.000000"; }

// The outcome text picks the wording, and any outcome other than the two compared below is told as
// monitor-only. A new outcome that means something else therefore needs its own branch here.
std::string story_of(std::string_view outcome, std::string_view trigger_name, std::uint64_t peak, double span,
                     std::uint64_t not_restored, std::uint64_t not_stopped) {
  std::string base =
      fmt::format("A program we hadn't cleared ({}) changed {} of your files in about {:.1f} seconds", trigger_name, peak, span);
  if (outcome == "killed-and-restored") {
    // Only what happened: a file not put back or a process not stopped is never told as done.
    std::string lead = base + " \u2014 the pattern of ransomware encrypting a folder. ";
    std::string files = fmt::format("{} of the affected files could not be put back; see the incident's evidence folder.",
                                    not_restored);
    // Two counts give four endings. With not_restored 2 and not_stopped 0 the text runs "We
    // stopped it, but 2 of the affected files could not be put back"; with both 0 it says the
    // files were put back.
    if (!not_stopped) return lead + (not_restored ? "We stopped it, but " + files : "We stopped it and put the affected files back.");
    return lead + "We could not stop every one of its processes" +
           (not_restored ? ", and " + files : "; the affected files were put back.");
  }
  if (outcome == "detected-held-no-amplifier") {
    return base +
           ". This looked like a legitimate bulk change rather than encryption, so we recorded it but did not step in.";
  }
  return base +
         " \u2014 the pattern of ransomware encrypting a folder. Protection is in monitor-only mode, so we recorded it "
         "without stepping in; with automatic response on, we would have stopped it and put your files back.";
}

}  // namespace

std::string json_quote(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    // Where char is signed, a UTF-8 byte such as 0xE2 is negative and would pass the test below
    // 0x20. The unsigned value lets it through unchanged.
    auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

std::vector<std::string> timeline_lines(const std::vector<TimelineItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) {
    // The doubled braces are fmt's escape for a literal brace. The time goes in as a bare number,
    // the two texts through json_quote.
    out.push_back(fmt::format("{{\"t\":{},\"kind\":{},\"detail\":{}}}", i.t, json_quote(i.kind), json_quote(i.detail)));
  }
  return out;
}

std::vector<std::string> lineage_lines(const std::vector<LineageItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) {
    out.push_back(fmt::format("{{\"pid\":{},\"image\":{},\"parent\":{}}}", i.pid, json_quote(i.image), i.parent));
  }
  return out;
}

// The arguments fill the placeholders by position, so a field added to the format must be added at
// the same place in the list. Texts, including the id, pass through json_quote; numbers and the
// joined lists go in as they are.
std::string incident_line(const Incident& n) {
  return fmt::format(
      "{{\"kind\":\"incident\",\"id\":{},\"started_ms\":{},\"ended_ms\":{},\"machine\":{},\"tool\":{},"
      "\"subject\":{{\"kind\":{},\"chain\":[{}]}},"
      "\"trigger\":{{\"image\":{},\"label\":{},\"score\":{},\"sha256\":{}}},"
      "\"evidence\":[{}],\"actions\":[{}],\"outcome\":{},\"files_touched\":{},\"story\":{}}}",
      json_quote(n.id), n.started_ms, n.ended_ms, json_quote(n.machine), json_quote("vlsvc " + n.tool_version),
      json_quote(n.subject_kind), join(lineage_lines(n.chain)), json_quote(n.trigger_image), json_quote(n.trigger_label),
      score_text(n.score), json_quote(n.trigger_sha256), join(timeline_lines(n.evidence)),
      join(timeline_lines(n.actions)), json_quote(n.outcome), n.files_touched, json_quote(n.story));
}

std::optional<std::filesystem::path> write_incident_record(const Incident& incident, const std::filesystem::path& folder,
                                                           const std::function<void(std::string_view)>& print) {
  if (auto e = vl::create_service_folder(folder, vl::FolderAccess::owner_only)) {
    print(fmt::format("incident: cannot create {} ({}); record not persisted\n", vl::path_text(folder), *e));
    return std::nullopt;
  }
  // The id becomes the file name, so it must hold only characters that a file name may have. Two
  // records with the same id would share one path.
  auto path = folder / vl::path_from_utf8(incident.id + ".json");
  if (auto e = vl::write_whole_file(path, incident_line(incident))) {
    print(fmt::format("incident: cannot write {} ({})\n", vl::path_text(path), *e));
    return std::nullopt;
  }
  return path;
}

// A tree is reported once: an unknown tree, or one whose reported flag is already set, ends the
// call with nothing printed or written.
void build_incident(SuspectTracker& tracker, std::uint64_t tree, const std::filesystem::path& folder) {
  auto print = [&tracker](std::string_view s) { tracker.print(s); };
  // The record is made from the tree's state under the tracker lock, which is marked reported
  // there; it is written, printed and counted without the lock, so that process starts and file
  // events never wait for the disk.
  struct Made {
    Incident incident;
    std::string trigger_name;
    std::uint64_t peak = 0;
    double span = 0.0;
  };
  std::optional<Made> made = tracker.with_state([&](TrackerState& s) -> std::optional<Made> {
    auto it = s.activity.find(tree);
    if (it == s.activity.end() || it->second.reported) return std::nullopt;
    ProcActivity& act = it->second;
    std::uint32_t root = act.root;
    // The times are unsigned, so a last time before the first would wrap to a huge span; it counts
    // as 0 instead. Times 1000 and 3500 give 2.5 seconds.
    double span = static_cast<double>(act.last_ms > act.first_ms ? act.last_ms - act.first_ms : 0) / 1000.0;

    Incident n;
    // Each evidence item carries the tree's last event time, not the moment that sign was seen.
    auto add = [&](std::string_view kind, std::string detail) { n.evidence.push_back({act.last_ms, kind, std::move(detail)}); };
    add("mass-write", fmt::format("{} distinct user files written/renamed/deleted within {:.1f}s", act.peak, span));
    if (!act.rename_exts.empty()) {
      // Finds the extension given to the most files. Four renames to it add no evidence, five do.
      auto top = std::max_element(act.rename_exts.begin(), act.rename_exts.end(),
                                  [](const auto& a, const auto& b) { return a.second < b.second; });
      if (top->second >= 5) {
        add("rename-uniform-ext",
            fmt::format("{} files renamed to a uniform extension .{} (context only)", top->second, top->first));
      }
    }
    if (act.ransom_notes > 0) add("ransom-note", fmt::format("{} ransom-note-style file(s) dropped", act.ransom_notes));
    if (act.vss_delete) add("vss-delete", "shadow-copy deletion attempted (vssadmin/wbadmin/wmic child)");
    if (act.encrypted) {
      add("encrypted-content",
          "modified files' content turned from structured to near-random (high entropy) -- the signature of encryption");
    }

    const WatchedProc* root_proc = nullptr;
    auto root_it = s.watched.find(root);
    // The root's pid may no longer be watched, or may now belong to another tree. Then the trigger
    // fields keep their defaults: empty texts and score 0.
    if (root_it != s.watched.end() && root_it->second.tree == tree) root_proc = &root_it->second;
    if (root_proc) n.chain.push_back({root_proc->label, root, root_proc->parent});
    for (const auto& [pid, w] : s.watched) {
      // The address comparison keeps the root, already first in the chain, from being listed
      // twice.
      if (w.tree == tree && &w != root_proc) n.chain.push_back({w.label, pid, w.parent});
    }
    if (root_proc) {
      n.trigger_image = root_proc->label;
      n.trigger_label = std::string(root_proc->reason);
      n.score = root_proc->score;
      n.trigger_sha256 = root_proc->sha256;
    }
    // file_name_of returns a view into n.trigger_image, so the name is copied before n is moved
    // out.
    std::string trigger_name(file_name_of(n.trigger_image));

    std::uint64_t not_restored = 0, not_stopped = 0;
    // The counts are read and the actions moved out before the response is reset. Without a
    // response the record says what would have been done.
    if (act.response) {
      not_restored = act.response->not_restored;
      not_stopped = act.response->not_stopped;
      n.actions = std::move(act.response->actions);
      n.outcome = act.response->outcome;
      act.response.reset();
    } else {
      n.actions.push_back(
          {act.last_ms, "observed", fmt::format("shadow: would kill process tree rooted at pid {} and roll back", root)});
      n.outcome = "shadow-observed";
    }
    n.story = story_of(n.outcome, trigger_name, act.peak, span, not_restored, not_stopped);
    // An id already stored on the activity is taken over; otherwise one is built from local time,
    // to the second, and the root pid.
    if (act.incident_id) {
      n.id = std::move(*act.incident_id);
      act.incident_id.reset();
    } else {
      auto t = vl::local_now();
      n.id = fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}-r{}", t.year, t.month, t.day, t.hour, t.minute, t.second, root);
    }
    n.machine = reports::machine_name();
    n.started_ms = act.first_ms;
    n.ended_ms = act.last_ms;
    n.files_touched = act.peak;
    act.reported = true;
    return Made{std::move(n), std::move(trigger_name), act.peak, span};
  });
  if (!made) return;
  const Incident& n = made->incident;
  for (const auto& e : n.evidence) print(fmt::format("    evidence: {} -- {}\n", e.kind, e.detail));
  if (auto path = write_incident_record(n, folder, print)) {
    print(fmt::format("    incident recorded: {}\n", vl::path_text(*path)));
  } else {
    print("    incident NOT persisted (see error above)\n");
  }
  // The statistics item is added even when the record could not be written.
  if (auto stats = tracker.incident_stats()) {
    std::string confidence = "none (held: mass-write only)";
    // The last match wins, so the order runs from weakest to strongest: a tree with both
    // "vss-delete" and "encrypted-content" is counted as "encrypted-content". The
    // uniform-extension evidence does not raise the confidence.
    for (std::string_view k : {"vss-delete", "ransom-note", "encrypted-content"}) {
      for (const auto& e : n.evidence) {
        if (e.kind == k) confidence = std::string(k);
      }
    }
    std::lock_guard lock(stats->mutex);
    reports::note_incident_item(*stats, reports::IncidentItem{made->trigger_name, n.trigger_sha256, confidence,
                                                              std::string(n.outcome), made->peak, made->span});
  }
}

}  // namespace vl::response::tracker
