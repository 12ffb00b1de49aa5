#pragma once
// The console commands of the behavioural response: restore, undo-restore and kill-tree. Each
// prints to `out` and returns the process exit code (0 whatever the outcomes).
#include <cstdint>
#include <cstdio>
#include <string>

#include "engine/trust/trust.h"
#include "response/kill/kill.h"

namespace vl::svc {

// Restores the journal folder into its "evidence" sub-folder (dry unless `apply`). The exit code
// is 1 when any line failed (failed, corrupt or missing original), else 0.
int cmd_restore(const std::string& journal_dir, bool apply, std::FILE* out);
// Puts back what a restore displaced, from the evidence folder (already resolved from an
// incident id by the dispatcher). The exit code is 1 when any line failed (failed, corrupt or
// missing evidence; a file changed since the restore is skipped, not failed), else 0.
int cmd_undo_restore(const std::string& evidence_dir, bool apply, std::FILE* out);

struct KillTreeDeps {
  response::ProcessApi* api = nullptr;                  // empty: the system's
  const vl::trust::TrustVerifier* verifier = nullptr;  // empty: the platform's check
  response::KillOptions options;                        // dry_run is set from `apply`
};
int cmd_kill_tree(std::uint32_t pid, bool apply, std::FILE* out, const KillTreeDeps& deps = {});

}  // namespace vl::svc
