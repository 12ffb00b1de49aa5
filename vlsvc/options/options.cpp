/*
 * Turns the command line into one shared ScanOptions record and reports on two streams what it
 * took from it. parse_scan_options_to walks the arguments once, applying flags, numbers and hash
 * lists as they come, but merely remembers the model, thresholds and mask paths; load_model runs
 * after the loop, when their final values are known. Unreadable list files and a failed model load
 * are reported and parsing goes on, so a record comes back unless help was asked for.
 * parse_scan_options wraps this for the standard streams.
 */
#include "vlsvc/options/options.h"

#include <fmt/core.h>

#include <cstdlib>
#include <filesystem>

#include "engine/classify/engine_files.h"
#include "common/decimal.h"
#include "common/data_dir.h"
#include "common/file_io.h"
#include "common/text.h"

namespace vl::svc {
namespace {

constexpr std::uint64_t kMiB = 1048576;

// Writes the bytes as they are, so a percent sign in a path is not taken as a format directive.
void print(std::FILE* f, const std::string& text) { std::fwrite(text.data(), 1, text.size(), f); }

// Adds a list file's entries to `set` and prints the running count; a file that cannot be
// read is reported and skipped.
void add_list_file(const std::string& path, bool block, std::set<std::string>& set,
                   std::FILE* out, std::FILE* err) {
  auto text = vl::read_file_text(vl::path_from_utf8(path));
  if (!text) {
    print(err, block ? fmt::format("WARNING blocklist {}: {} -- known-bad list NOT loaded\n", path, text.error())
                     : fmt::format("allowlist {}: {} -- continuing without it\n", path, text.error()));
    return;
  }
  for (auto& e : vl::classify::list_file_entries(*text, block)) set.insert(std::move(e));
  print(out, fmt::format("{}: {} entries from {}\n", block ? "blocklist" : "allowlist", set.size(), path));
}

struct LoadedModel {
  std::shared_ptr<const vl::model::LgbmModel> model;
  vl::classify::Thresholds thresholds;
  std::vector<std::uint64_t> mask;
};

// The model with its thresholds and mask. Once the model has loaded, thresholds or a mask
// that cannot be used fail the whole load: a model scored against default thresholds would
// arbitrate nearly every program.
vl::Result<LoadedModel> load_model(const std::string& model_path, const std::string& thresholds_path,
                                   const std::optional<std::string>& mask_path) {
  auto model = vl::model::lgbm_load_file(vl::path_from_utf8(model_path));
  if (!model) return vl::err(model.error().text());
  LoadedModel m;
  m.model = std::make_shared<const vl::model::LgbmModel>(std::move(*model));
  auto text = vl::read_file_text(vl::path_from_utf8(thresholds_path));
  if (!text) return vl::err("thresholds: " + text.error());
  auto t = vl::classify::parse_thresholds(*text);
  if (!t) return vl::err(t.error());
  m.thresholds = *t;
  // Without a mask path the mask stays empty, which is not an error.
  if (mask_path) {
    auto mt = vl::read_file_text(vl::path_from_utf8(*mask_path));
    if (!mt) return vl::err("mask: " + mt.error());
    auto mask = vl::classify::parse_mask(*mt);
    if (!mask) return vl::err("mask: " + mask.error());
    m.mask = std::move(*mask);
  }
  return m;
}

// The path's last component: trailing separators do not count, "." and ".." have none.
std::string last_component(const std::string& path) {
  // For "a/b/" the filename is empty, so the loop steps up to "a/b" and the result is "b". A bare
  // root has no relative path, which ends the loop with an empty name.
  std::filesystem::path p = vl::path_from_utf8(path);
  while (!p.empty() && !p.has_filename() && p.has_relative_path()) p = p.parent_path();
  std::string name = vl::path_text(p.filename());
  return name == "." || name == ".." ? "" : name;
}

}  // namespace


std::string usage_text() {
  // This is a format string whose one placeholder is the default log path, so a literal brace
  // added to the text must be doubled.
  return fmt::format(
      "usage: vlsvc [--block-hash <sha256>]... [--blocklist <file>] [--model <m.txt> --thresholds <t.json> "
      "[--mask <m.json>]] [--workers N] [--max-scan-mb N] [--shadow] [--arm] [--model-only] [-v]\n"
      "  --arm                          behavioural response ACTS (kill+restore+block); default off (shadow)\n"
      "  --report-home                  send periodic field reports (OFF by default)\n"
      "  --report-every-hours N         reporting interval (default 24)\n"
      "  --report-every-minutes N       short interval, for testing\n"
      "\n"
      "service management (elevated):\n"
      "  vlsvc install [scan args...]   register as an auto-start service\n"
      "  vlsvc uninstall                stop and remove the service\n"
      "  vlsvc set-report-home <on|off> turn cloud reporting on/off\n"
      "  vlsvc set-arm <on|off>         behavioural response acts vs records (live, no restart)\n"
      "  vlsvc --service [...]          (what the SCM runs; not for humans)\n"
      "  --log <path>                   service log file (default {})\n",
      vl::path_text(vl::default_log_path()));
}

ParsedOptions parse_scan_options_to(Args args, std::shared_ptr<vl::definitions::LiveDefinitions> definitions,
                                    std::FILE* out, std::FILE* err) {
  auto o = std::make_shared<ScanOptions>();
  o->definitions = std::move(definitions);
  o->respawn_set = std::make_shared<response::RespawnSet>();
  std::optional<std::string> model_path, thresholds_path, mask_path;

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Null when the option is the last argument, so every use of a value has to test it first.
    const std::string* value = i + 1 < args.size() ? &args[i + 1] : nullptr;
    // Consumes the value even when it does not parse: "--workers 3x" skips "3x" without a warning
    // and keeps the earlier setting.
    auto number = [&]() -> std::optional<std::uint64_t> {
      if (!value) return std::nullopt;
      ++i;
      return vl::parse_decimal_u64(*value);
    };
    if (a == "-v" || a == "--verbose") {
      o->verbose = true;
    } else if (a == "-h" || a == "--help") {
      // Help ends the parse at once: later arguments are not looked at and no model is loaded, but
      // list files named earlier have already been read and reported.
      print(out, usage_text());
      return {nullptr, true};
    } else if (a == "--shadow") {
      o->shadow = true;
    } else if (a == "--arm") {
      o->arm = true;
    } else if (a == "--model-only") {
      o->model_only = true;
    } else if (a == "--watch-procs") {
      o->watch_procs = true;
    } else if (a == "--report-home") {
      o->report_home = true;
    } else if (a == "--service") {
    } else if (a == "--log") {
      // The path is not used here, but it must be skipped or it would be reported as an unknown
      // argument.
      if (value) ++i;
    } else if (a == "--workers") {
      // Kept within 1 to 8: 0 becomes 1 and 9 becomes 8.
      if (auto n = number()) o->workers = *n == 0 ? 1 : std::min<std::uint64_t>(*n, 8);
    } else if (a == "--max-scan-mb") {
      // Saturates instead of wrapping: 17592186044415 is the largest count whose product with kMiB
      // fits in 64 bits, and anything above it gives UINT64_MAX.
      if (auto n = number()) o->max_scan_bytes = *n > UINT64_MAX / kMiB ? UINT64_MAX : *n * kMiB;
    } else if (a == "--report-every-hours") {
      // Kept within 1 to 168 hours, so 500 gives 604800 seconds. The minutes option writes the
      // same field, and the later of the two wins.
      if (auto n = number()) o->report_interval_seconds = (*n == 0 ? 1 : std::min<std::uint64_t>(*n, 168)) * 3600;
    } else if (a == "--report-every-minutes") {
      if (auto n = number()) o->report_interval_seconds = (*n == 0 ? 1 : std::min<std::uint64_t>(*n, 1440)) * 60;
    } else if (a == "--block-hash") {
      if (value) o->block_hashes.insert(vl::ascii_lower(args[++i]));
    } else if (a == "--blocklist" || a == "--allowlist") {
      if (value) {
        bool block = a == "--blocklist";
        add_list_file(args[++i], block, block ? o->block_hashes : o->allow_hashes, out, err);
      }
    } else if (a == "--model" || a == "--thresholds" || a == "--mask") {
      // A repeated option replaces the earlier path, and one without a value clears it.
      auto& slot = a == "--model" ? model_path : a == "--thresholds" ? thresholds_path : mask_path;
      slot = value ? std::optional<std::string>(args[++i]) : std::nullopt;
    } else {
      print(err, fmt::format("ignoring unknown argument {}\n", a));
    }
  }

  // Needs both paths; with just one of them, or with a mask alone, nothing is loaded and nothing
  // is printed.
  if (model_path && thresholds_path) {
    auto m = load_model(*model_path, *thresholds_path, mask_path);
    if (!m) {
      // The record has not been touched yet, so the default thresholds, empty mask and null model
      // stay together.
      print(err, fmt::format("model load failed ({}) -- continuing in observe mode\n", m.error()));
    } else {
      o->t_block = m->thresholds.t_block;
      o->t_allow = m->thresholds.t_allow;
      o->mask = std::move(m->mask);
      print(out, fmt::format("model loaded: {} trees, t_block={:.12f}, t_allow={:.6f}, mask={} dims\n",
                             m->model->trees().size(), o->t_block, o->t_allow, o->mask.size()));
      o->model_name = last_component(*model_path);
      // Moved out last, because the message above still reads the tree count through it.
      o->model = std::move(m->model);
    }
  }

  // A loaded model outranks block hashes in this text, and shadow shows up just when a model is
  // present.
  const char* mode = o->model && o->shadow   ? "MODEL / SHADOW (scores and logs, blocks NOTHING)"
                     : o->model              ? "MODEL (ARMED)"
                     : !o->block_hashes.empty() ? "HASH-BLOCK"
                                                : "OBSERVE (allow everything)";
  print(out, fmt::format("mode: {}\n", mode));
  print(out, fmt::format("reputation: {}\n",
                         o->model_only ? "OFF (--model-only: every PE goes to the model, so model FPs are not masked)"
                                       : "Authenticode first (embedded + catalog, MS-root-pinned, offline)"));
  std::fflush(out);
  std::fflush(err);
  return {std::move(o), false};
}

std::shared_ptr<const ScanOptions> parse_scan_options(Args args) {
  auto defs = vl::definitions::load_definitions_at_start();
  auto parsed = parse_scan_options_to(args, std::move(defs), stdout, stderr);
  // The options pointer is null in this case, so the process ends here rather than handing null to
  // the caller.
  if (parsed.help) {
    std::fflush(stdout);
    std::exit(0);
  }
  return parsed.options;
}

}  // namespace vl::svc
