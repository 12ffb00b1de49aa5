/*
 * Runs one scan from the command line to the uploaded report. cmd_scan parses the options, loads
 * the engine, opens the results file and hands scan_folders a callback, on_scan_event, which fills
 * a shared ScanContext while the scan runs. Afterwards the context's entries, the scan's counts
 * and a selection of the spilled vectors become one JSON document, which is published in the
 * reports folder before the sender runs. The results file is written whether or not reporting is
 * on; the document is built only when it is on.
 */
#include "reports/scan/scan_command.h"

#include <fmt/core.h>

#include <atomic>
#include <cmath>
#include <system_error>

#include "common/data_dir.h"
#include "common/decimal.h"
#include "common/os_error.h"
#include "common/process.h"
#include "common/stored_file.h"
#include "common/text.h"
#include "engine/definitions/definitions.h"
#include "reports/report_json.h"
#include "reports/sender.h"
#include "state/settings.h"

namespace vl::reports {
namespace fs = std::filesystem;

namespace {

nlohmann::json score_json(const std::optional<double>& score) {
  // A missing score and one that is not finite both become null.
  if (!score || !std::isfinite(*score)) return nullptr;
  return *score;
}

// There is no signer when the verdict has no trust result or that result names none.
std::optional<std::string> signer_of(const vl::classify::Verdict& v) {
  if (!v.trust || !v.trust->signer) return std::nullopt;
  return vl::utf8_lossy(*v.trust->signer);
}

}  // namespace

vl::Result<ScanCommandOptions> parse_scan_command(std::span<const std::string> args) {
  ScanCommandOptions o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const std::string* value = i + 1 < args.size() ? &args[i + 1] : nullptr;
    if (a == "--full") {
      // Accepted but without effect: the fixed drives are scanned whenever no --path is given, and
      // --path still wins when both are present.
      continue;
    } else if (a == "--scheduled") {
      o.scheduled = true;
    } else if (a == "--path") {
      if (!value) return vl::err("--path needs a directory");
      o.paths.push_back(*value);
      ++i;
    } else if (a == "--threads" || a == "--max-vectors") {
      // A missing value and one that does not parse both end as nullopt, so they share one error
      // line.
      const auto n = value ? vl::parse_decimal_u64(*value) : std::nullopt;
      if (!n) return vl::err(a + " needs a number");
      (a == "--threads" ? o.threads : o.max_vectors) = *n;
      ++i;
    } else {
      return vl::err("unknown scan option " + a);
    }
  }
  return o;
}

std::string result_line(const vl::classify::Verdict& v) {
  nlohmann::json o = nlohmann::json::object();
  // dump throws on text that is not UTF-8, so the source, path and signer go through utf8_lossy
  // first. The path is written in full here, while the report redacts it.
  o["layer"] = vl::utf8_lossy(v.source);
  o["path"] = vl::utf8_lossy(v.path);
  o["score"] = score_json(v.score);
  o["sha256"] = v.sha256;
  auto signer = signer_of(v);
  o["signer"] = signer ? nlohmann::json(*signer) : nlohmann::json(nullptr);
  o["size"] = v.size;
  o["verdict"] = std::string(vl::classify::decision_word(v.decision));
  return o.dump() + "\n";
}

// The locks are taken one at a time and never nested, so callbacks running at once cannot deadlock
// on them. Keep it that way when adding a part.
void on_scan_event(ScanContext& ctx, const vl::scan::ScanProgress& event) {
  auto progress = [&](const std::string& line) {
    if (ctx.quiet) return;
    std::lock_guard<std::mutex> lock(ctx.out_mutex);
    print_flushed(ctx.out, line);  // flushed: the user watches these while the scan runs
  };
  if (auto* e = std::get_if<vl::scan::ScanProgress::Enumerating>(&event.event)) {
    progress(fmt::format("  {} files found so far...\n", e->found));
  } else if (auto* p = std::get_if<vl::scan::ScanProgress::Probing>(&event.event)) {
    progress(fmt::format("  sifted {} of {} candidates...\n", p->probed, p->to_probe));
  } else if (auto* s = std::get_if<vl::scan::ScanProgress::Scanning>(&event.event)) {
    progress(fmt::format("  examined {} of {}...\n", s->taken, s->targets));
  } else if (auto* c = std::get_if<vl::scan::ScanProgress::Classified>(&event.event)) {
    const vl::classify::Verdict& v = *c->verdict;
    // The line is built before the lock is taken, so threads wait only for the write.
    const std::string line = result_line(v);
    if (ctx.results) {
      std::lock_guard<std::mutex> lock(ctx.results_mutex);
      (void)std::fwrite(line.data(), 1, line.size(), ctx.results);  // a write error is ignored
    }
    if (v.decision != vl::classify::Decision::Allow) {
      std::lock_guard<std::mutex> lock(ctx.entries_mutex);
      // Once the list is full, further entries are dropped. cmd_scan notices this by comparing the
      // list with the scan's counts and sets entries_truncated.
      if (ctx.entries.size() < kMaxScanEntries) {
        // An entry's score is a plain number, so a missing one becomes 0.0 here, while the result
        // line shows null.
        ctx.entries.push_back({vl::utf8_lossy(v.path), v.sha256, signer_of(v),
                               std::string(vl::classify::decision_word(v.decision)), v.size, v.score.value_or(0.0)});
      }
    }
    // This stands outside the test above, so vectors of allowed files are kept too. The pointer is
    // null when reporting is off or the spill could not be created.
    if (v.features && ctx.vectors) {
      ctx.vectors->add(v.sha256, vl::classify::decision_word(v.decision), vl::net::base64_encode_f32(*v.features));
    }
  }
}

nlohmann::json vector_items_to_json(const std::vector<ScanVector>& vectors) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& v : vectors) {
    nlohmann::json o = nlohmann::json::object();
    // The dimension is written as a constant and not measured from the data, so it must change
    // together with the feature extractor.
    o["dim"] = 2381;
    o["f32le_b64"] = v.f32le_b64;
    o["sha256"] = v.sha256;
    o["verdict"] = v.verdict;
    out.push_back(std::move(o));
  }
  return out;
}

std::string roots_text(const std::vector<fs::path>& roots) {
  std::string out = "[";
  for (std::size_t i = 0; i < roots.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    // The bytes must be unsigned: as signed char, a UTF-8 byte from 0x80 up would be negative and
    // fall into the control character branch.
    for (unsigned char c : vl::path_text(roots[i])) {
      switch (c) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        default:
          if (c < 0x20 || c == 0x7F) out += fmt::format("\\u{{{:x}}}", c);
          else out += char(c);
      }
    }
    out += '"';
  }
  return out + "]";
}

int cmd_scan(std::span<const std::string> args, const ScanCommandDeps& deps) {
  std::FILE* out = deps.out;
  std::FILE* err = deps.err;
  auto parsed = parse_scan_command(args);
  if (!parsed) {
    print_flushed(err, parsed.error() + "\n" + kScanUsage);
    return 2;
  }
  const ScanCommandOptions& o = *parsed;
  // The priority drops before the engine is loaded, so the whole run is affected and not just the
  // scan.
  if (o.scheduled) {
    if (deps.lower_priority) deps.lower_priority();
    else vl::lower_own_priority();
  }

  // Targets: missing folders are warned about but stay in the list.
  if (!o.paths.empty()) {
    std::size_t missing = 0;
    for (const auto& p : o.paths) {
      std::error_code ec;
      // The error_code form reports a failed lookup without throwing.
      if (!fs::exists(fs::status(vl::path_from_utf8(p), ec))) {
        print_flushed(err, fmt::format("scan: WARNING target does not exist, nothing to scan there: {}\n", p));
        ++missing;
      }
    }
    // The run stops only when every target is missing: with two targets and one missing, the other
    // is still scanned.
    if (missing == o.paths.size()) {
      print_flushed(err, "scan: none of the requested targets exist -- nothing scanned\n");
      return 1;
    }
  }

  // The engine beside the program.
  fs::path dir = deps.engine_dir;
  if (dir.empty()) {
    auto exe = vl::running_program_path();
    dir = exe && exe->has_parent_path() ? exe->parent_path() : fs::path(".");
  }
  std::optional<fs::path> known_good;
  {
    std::error_code ec;
    // The allowlist is optional, so its path is passed on only when the file is there.
    if (fs::exists(fs::status(dir / "allowlist.txt", ec))) known_good = dir / "allowlist.txt";
  }
  auto loaded = vl::classify::load_engine_files(dir / "model-v4.txt", dir / "thresholds-v4.json", dir / "disarm_mask-v4.json",
                                      known_good);
  if (!loaded) {
    print_flushed(err, fmt::format("could not load the detection model: {} (is Vellacort installed?)\n", loaded.error()));
    return 1;
  }
  vl::classify::StaticClassifier engine = std::move(*loaded);
  // Hashes from the stored definitions are added to those the engine loaded. This has to happen
  // before scan_folders starts using the engine.
  if (auto defs = vl::definitions::load_stored_definitions()) {
    for (const auto& h : defs->allow) engine.known_good.insert(h);
  }
  // The setting is asked for twice, here to decide about vectors and again after the scan to
  // decide about the report.
  auto report_home = [&](bool fallback) {
    return deps.report_home ? deps.report_home(fallback) : state::report_home_enabled(fallback);
  };
  engine.keep_features = report_home(true);

  std::vector<fs::path> roots;
  if (o.paths.empty()) {
    roots = deps.fixed_drives ? deps.fixed_drives() : vl::scan::fixed_drives();
  } else {
    for (const auto& p : o.paths) roots.push_back(vl::path_from_utf8(p));
  }
  // More threads than this only wait on one another (and enough of them exhaust the process).
  const unsigned threads = unsigned(std::min<std::uint64_t>(o.threads, vl::scan::kMaxScanWorkers));
  print_flushed(out, fmt::format("scan: roots {}\n", roots_text(roots)));
  print_flushed(out, fmt::format("scan: {} threads, vectors {} (cap {}), trigger {}\n", threads,
                         engine.keep_features ? "ON" : "OFF (cloud-assisted protection is off)", o.max_vectors,
                         o.scheduled ? "scheduled" : "manual"));
  const std::vector<std::string> exclusions = vl::scan::load_exclusions();
  if (!exclusions.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < exclusions.size(); ++i) joined += (i ? ", " : "") + exclusions[i];
    print_flushed(out, fmt::format("scan: {} exclusion(s) active (from {}): {}\n", exclusions.size(),
                           vl::path_text(vl::scan::exclusions_path()), joined));
  }

  // The feature vectors wait in the temporary folder until the report is built; without one
  // (TMP, TEMP or TMPDIR naming a folder that is not there) the run ends here.
  std::unique_ptr<VectorSpill> spill;
  if (engine.keep_features) {
    std::error_code ec;
    const fs::path temp = fs::temp_directory_path(ec);
    if (ec) {
      print_flushed(err, fmt::format("scan: no temporary folder for the feature vectors ({}) -- nothing scanned\n",
                             vl::os_error_text(std::uint32_t(ec.value()))));
      return 1;
    }
    auto s = VectorSpill::create(temp);
    if (s) {
      spill = std::move(*s);
    } else {
      // The scan goes on without a spill: ctx.vectors stays null, on_scan_event skips the vectors
      // and the report gets an empty list.
      print_flushed(err, fmt::format("scan: cannot keep feature vectors ({}); the report will carry none\n", s.error()));
    }
  }

  const fs::path base = deps.base_dir.empty() ? vl::default_log_path().parent_path() : deps.base_dir;
  const fs::path scans = base / "scans";
  // The result lines hold unredacted paths, so this folder is for the owner only, unlike the
  // reports folder below.
  if (auto e = vl::create_service_folder(scans, vl::FolderAccess::owner_only)) {
    print_flushed(err, fmt::format("cannot create {}: {}\n", vl::path_text(scans), *e));
    return 1;
  }
  // One stamp serves both the results file and the report, so the two can be matched by name even
  // when the scan runs for hours.
  const std::string stamp = file_stamp(deps.local_now ? deps.local_now() : vl::local_now());
  auto results = create_numbered_file(scans, stamp, ".jsonl");
  if (!results) {
    print_flushed(err, fmt::format("cannot write {}: {}\n", vl::path_text(scans / (stamp + ".jsonl")), results.error()));
    return 1;
  }
  // setvbuf has to come before any other operation on the stream. Full buffering spares a system
  // call for each classified file.
  std::setvbuf(results->file.get(), nullptr, _IOFBF, kResultsBuffer);

  ScanContext ctx;
  // Quiet silences only the progress lines; the roots, the summary and the errors are still
  // printed.
  ctx.quiet = o.scheduled;
  ctx.out = out;
  ctx.results = results->file.get();
  ctx.vectors = spill.get();
  // A constant false: this command offers no way to cancel, so the scan runs to its end.
  const std::atomic<bool> cancel{false};
  auto now = [&] { return deps.now ? deps.now() : std::chrono::steady_clock::now(); };
  const auto started = now();
  const vl::scan::ScanSummary sum = vl::scan::scan_folders(
      engine, roots, threads, exclusions, cancel, [&](const vl::scan::ScanProgress& e) { on_scan_event(ctx, e); },
      deps.classify, nullptr, deps.now);
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now() - started).count();
  (void)std::fflush(results->file.get());
  // ctx.results points to a closed stream from here on, so on_scan_event must not run after this.
  results->file.reset();

  print_flushed(out, fmt::format("scan done in {}s: {} files, {} PEs, {} examined, {} trusted, {} modelled, {} would-block, "
                         "{} would-arbitrate, {} unreadable, {} oversized\n",
                         elapsed, sum.files_found, sum.pe_targets, sum.examined, sum.trusted_by_signature,
                         sum.scored_by_model, sum.would_block, sum.would_arbitrate, sum.unreadable, sum.too_large));
  print_flushed(out, fmt::format("results (local only): {}\n", vl::path_text(results->path)));
  // Asked again because the setting may have changed during a long scan. If it was turned off
  // meanwhile, no report is written; if it was turned on, the report goes out without vectors.
  if (!report_home(true)) {
    print_flushed(out, "cloud-assisted protection is off; nothing leaves this machine.\n");
    return 0;
  }

  // The count and the selection must both be taken before the spill is released below.
  const std::uint64_t available = spill ? spill->available() : 0;
  const std::vector<ScanVector> vectors =
      spill ? spill->select(std::size_t(std::min<std::uint64_t>(o.max_vectors, SIZE_MAX))) : std::vector<ScanVector>{};
  spill.reset();
  nlohmann::json counts = nlohmann::json::object();
  counts["examined"] = sum.examined;
  counts["files_found"] = sum.files_found;
  counts["pe_targets"] = sum.pe_targets;
  counts["scored_by_model"] = sum.scored_by_model;
  counts["too_large"] = sum.too_large;
  counts["trusted_by_signature"] = sum.trusted_by_signature;
  counts["unreadable"] = sum.unreadable;
  counts["would_arbitrate"] = sum.would_arbitrate;
  counts["would_block"] = sum.would_block;
  nlohmann::json doc = nlohmann::json::object();
  doc["counts"] = std::move(counts);
  // An injected clock can run backwards; without the clamp, a negative time would turn into a huge
  // unsigned number.
  doc["elapsed_s"] = std::uint64_t(elapsed < 0 ? 0 : elapsed);
  doc["entries"] = report_entries_to_json(ctx.entries);
  // Tells whether blocked and arbitrated files together exceed the entries kept. With 10 entries,
  // 7 blocked and 4 arbitrated, 7 is not above 10, but 4 is above the 3 left, so the result is
  // true. The first test must come first, since it keeps the unsigned subtraction from wrapping.
  doc["entries_truncated"] =
      sum.would_block > ctx.entries.size() || sum.would_arbitrate > ctx.entries.size() - sum.would_block;
  doc["extractor"] = "lief-0.17 frozen, EMBER-2381, disarm-masked";
  doc["kind"] = "scheduled-scan";
  doc["machine"] = machine_name();
  doc["model"] = engine.model_sha256;
  doc["tool"] = std::string(kToolText);
  doc["trigger"] = o.scheduled ? "scheduled" : "manual";
  doc["vectors"] = vector_items_to_json(vectors);
  doc["vectors_available"] = available;
  // With 1500 vectors available and 1000 selected this is true.
  doc["vectors_truncated"] = available > vectors.size();

  // Only the parent folder of this path counts, so the result is the reports folder under base.
  const fs::path reports = reports_dir(base / "vlsvc.log");
  if (auto e = vl::create_service_folder(reports, vl::FolderAccess::users_read)) {
    print_flushed(err, fmt::format("cannot create {}: {}; report not sent\n", vl::path_text(reports), *e));
    return 1;
  }
  auto text = serialise_pretty(doc);
  if (!text) {
    print_flushed(err, fmt::format("could not serialise the report ({})\n", text.error()));
    return 1;
  }
  // The text now holds the whole report, so the tree's memory is released before the file is
  // written and sent.
  doc = nullptr;
  // The report is on disk under the pending suffix before the sender looks at the folder, so the
  // sender finds it there like any earlier pending report.
  auto written = publish_file(reports, stamp + "-scan", kPendingSuffix, *text, sent_name_taken);
  if (!written) {
    print_flushed(err, fmt::format("cannot write {}: {}; report not sent\n", vl::path_text(written.error().path),
                           written.error().text));
    return 1;
  }
  print_flushed(out, fmt::format("report written: {} ({} entries, {} vectors)\n", vl::path_text(*written), ctx.entries.size(),
                         vectors.size()));
  send_pending_reports(reports, deps.https ? *deps.https : vl::net::system_https(), out);
  return 0;
}

}  // namespace vl::reports
