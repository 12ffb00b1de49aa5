/*
 * Runs the manual response commands: restoring files from a journal, undoing a restore, and
 * killing a process tree. Each one calls the response engine with dry-run set unless `apply` is
 * given, prints the engine's lines, then a summary, and turns the result into exit code 0 or 1.
 * With no `apply`, a closing note says that nothing was done.
 */
#include "vlsvc/responsecmd/responsecmd.h"

#include <fmt/format.h>

#include "common/text.h"
#include "response/restore/restore.h"

namespace vl::svc {
namespace {

// Flushes on every call, so text already produced is out before the next step starts.
void put(std::FILE* f, const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), f);
  std::fflush(f);
}

void put_lines(std::FILE* f, const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& l : lines) text += "  " + l + "\n";
  put(f, text);
}

constexpr const char* kNothingChanged = "(nothing changed; re-run with --apply to perform it)\n";

}  // namespace

int cmd_restore(const std::string& journal_dir, bool apply, std::FILE* out) {
  std::filesystem::path dir = vl::path_from_utf8(journal_dir);
  // The engine's last parameter means dry run, hence the negation; the evidence folder sits inside
  // the journal folder.
  response::RestoreSummary s = response::restore_from_journal(dir, dir / "evidence", !apply);
  put_lines(out, s.lines);
  put(out, fmt::format("{} {}: {}\n", apply ? "RESTORE" : "DRY-RUN", journal_dir, response::format_restore_summary(s)));
  if (!apply) put(out, kNothingChanged);
  // A line that did not do its work makes the command fail, even when the others did.
  return s.not_done() ? 1 : 0;
}

int cmd_undo_restore(const std::string& evidence_dir, bool apply, std::FILE* out) {
  response::UndoSummary s = response::undo_restore(vl::path_from_utf8(evidence_dir), !apply);
  put_lines(out, s.lines);
  put(out, fmt::format("{} {}: {}\n", apply ? "UNDO" : "DRY-RUN", evidence_dir, response::format_undo_summary(s)));
  // The three counts are added first, so any one of them above zero gives 1, in a dry run too.
  if (!apply) put(out, kNothingChanged);
  // A file left alone because it changed since the restore is a choice, not a failure.
  return s.failed + s.corrupt + s.missing_evidence ? 1 : 0;
}

// `deps` can replace the process API and the signature verifier; a null one means the system's. A
// dry run returns 0 whatever the counts say.
int cmd_kill_tree(std::uint32_t pid, bool apply, std::FILE* out, const KillTreeDeps& deps) {
  response::ProcessApi& api = deps.api ? *deps.api : response::system_process_api();
  response::KillOptions options = deps.options;
  // Overrides any dry_run value in `deps`, so `apply` alone decides whether processes are ended.
  options.dry_run = !apply;
  response::KillReport r = kill_tree({pid}, {}, api, options);
  put_lines(out, r.lines);
  std::uint64_t killed = 0, exited = 0, prot = 0, failed = 0;
  for (const auto& e : r.entries) {
    // There is no default case, so a new outcome needs its own line here or it goes uncounted.
    switch (e.outcome) {
      case response::KillOutcome::Killed: ++killed; break;
      case response::KillOutcome::AlreadyExited: ++exited; break;
      case response::KillOutcome::Protected: ++prot; break;
      case response::KillOutcome::OpenFailed:
      case response::KillOutcome::TerminateFailed: ++failed; break;
    }
  }
  put(out, fmt::format("{} tree rooted at pid {}: killed {}, already-exited {}, protected-skipped {}, failed {}\n",
                       apply ? "KILL" : "DRY-RUN", pid, killed, exited, prot, failed));
  if (!r.all_ended)
    put(out, fmt::format("  some processes of the tree had not ended after {} ms\n", options.wait_for_end.count()));
  std::vector<std::string> untrusted, trusted;
  // Just a Valid signature puts an image in the second group; any other status, including a failed
  // check, lists it as one to block. This command prints the groups and blocks nothing itself.
  for (const auto& image : r.images) {
    vl::trust::TrustResult t = deps.verifier ? deps.verifier->verify_file(image, vl::trust::no_file) : vl::trust::verify_file(image, vl::trust::no_file);
    (t.status == vl::trust::TrustStatus::Valid ? trusted : untrusted).push_back(image);
  }
  std::string text;
  if (!untrusted.empty()) {
    text += fmt::format("  images ({}) that would be blocklisted to deny respawn:\n", untrusted.size());
    for (const auto& i : untrusted) text += "    " + i + "\n";
  }
  if (!trusted.empty()) {
    text += fmt::format("  images ({}) NOT blocklisted (trusted OS binaries -- killing the tree is enough):\n",
                        trusted.size());
    for (const auto& i : trusted) text += "    " + i + "\n";
  }
  if (!apply) text += "(nothing killed; re-run with --apply to perform it)\n";
  put(out, text);
  // A kill that left a member running (it could not be stopped, or had not ended) failed.
  return apply && (failed != 0 || !r.all_ended) ? 1 : 0;
}

}  // namespace vl::svc
