#pragma once
// The options record of the protection modes (service and console), built once from the
// command line and shared read-only.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "vlsvc/cli/args.h"
#include "engine/model/lgbm.h"
#include "engine/definitions/live_definitions.h"
#include "response/respawn_set.h"

namespace vl::svc {

struct ScanOptions {
  std::vector<std::uint64_t> mask;
  std::string model_name;
  std::shared_ptr<const vl::model::LgbmModel> model;
  std::uint64_t report_interval_seconds = 86400;
  std::shared_ptr<vl::definitions::LiveDefinitions> definitions;
  std::set<std::string> block_hashes;
  std::set<std::string> allow_hashes;
  std::shared_ptr<response::RespawnSet> respawn_set;
  double t_block = 1.0;
  double t_allow = 0.0;
  std::uint64_t max_scan_bytes = 64ull << 20;
  std::uint64_t workers = 4;
  bool verbose = false;
  bool shadow = false;
  bool model_only = false;
  bool report_home = false;
  bool watch_procs = false;
  bool arm = false;
};

// The text printed by -h / --help.
std::string usage_text();

struct ParsedOptions {
  std::shared_ptr<const ScanOptions> options;  // empty when help was asked for
  bool help = false;
};

// Parses the protection options, printing what it loads on `out` and warnings on `err`.
// `definitions` is the live definitions loaded at start.
ParsedOptions parse_scan_options_to(Args args, std::shared_ptr<vl::definitions::LiveDefinitions> definitions,
                                    std::FILE* out, std::FILE* err);

// As above on standard output and error, loading the stored definitions first; help prints
// the usage text and ends the process with 0.
std::shared_ptr<const ScanOptions> parse_scan_options(Args args);

}  // namespace vl::svc
