// Restore and undo-restore over real folders, with single steps made to fail.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sstream>

#include "common/hex.h"
#include "common/sha256.h"
#include "common/testing/test_temp_dir.h"
#include "common/text.h"
#include "response/files/testing/faulty_file_ops.h"
#include "response/journal/journal.h"
#include "response/restore/records.h"
#include "response/restore/restore.h"

using namespace vl::response;
using vl::response::testing::FsStep;
namespace fs = std::filesystem;

namespace {

// A file that cannot be opened gives an empty string, so a comparison with "" holds for an absent
// file as well as an empty one. Where the difference matters, a test also asks fs::exists.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
// An existing file is truncated and rewritten in place, so it stays the same file with other
// content. Tests that need a different file under the same name rename one there instead.
void put(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }
std::string sha(const std::string& s) { return vl::hex_lower(vl::sha256(s)); }

// Holds all that one test case works on. Restore and undo run through `ops`, which does real file
// work and can be told to fail at a step, while setup and checks use the file system directly.
// Injected failures therefore cannot disturb the setup, and ops.changes() counts only what restore
// or undo did.
struct World {
  vl::testing::TempDir dir{"vl-restore"};
  fs::path journal = dir / "journal";
  fs::path evidence = journal / "evidence";
  fs::path targets = dir / "docs";
  vl::response::testing::FaultyFileOps ops;
  TreeNames names;  // what the tree did to names, as its file events said
  World() {
    fs::create_directories(journal);
    fs::create_directories(targets);
  }
  fs::path target(const std::string& name) const { return targets / name; }
  std::string orig(const std::string& name) const { return vl::path_text(target(name)); }
  // A journal copy and its manifest line (each seq a file of its own).
  void copy(std::uint64_t seq, const std::string& orig_text, const std::string& content,
            const fs::path& folder = {}) const {
    // An empty folder means the world's own journal; tests with several journals name theirs. Two
    // calls with one path and different numbers leave two copies of that path in one manifest,
    // which is how the duplicate cases are built.
    fs::path j = folder.empty() ? journal : folder;
    fs::create_directories(j);
    put(j / seq_name(seq, ".orig"), content);
    std::ofstream(j / "manifest.jsonl", std::ios::binary | std::ios::app)
        << format_manifest_line({seq, orig_text, 1000 + seq, 2, content.size(), sha(content)});
  }
  // The journal's later line for a copy taken after its write had gone through.
  void mark_unheld(std::uint64_t seq, const std::string& orig_text, const std::string& content) const {
    // The second line repeats the seq, path and hash that copy() wrote and adds the mark, so it
    // speaks about the same copy and is not a copy of its own. It writes no .orig file, so copy()
    // has to be called as well.
    ManifestLine line{seq, orig_text, 1, 2, content.size(), sha(content)};
    line.unheld = true;
    std::ofstream(journal / "manifest.jsonl", std::ios::binary | std::ios::app) << format_manifest_line(line);
  }
  RestoreSummary restore(bool dry = false) { return restore_from_journal(journal, evidence, dry, ops, names); }
  // Only the name maps are filled by this helper and by renamed(); created_ids and moves stay
  // empty. The tests that use them therefore follow files by name alone, without file identities.
  void created(const std::string& name) { names.created[path_key(orig(name))] = orig(name); }
  // Records one rename in both directions and moves nothing on disk, so the test puts the file
  // under its last name itself. Chains come from one call per rename: a.txt to a.tmp and then
  // a.tmp to a.txt.locked leaves the locked name pointing to a.tmp and a.tmp pointing to a.txt,
  // two steps to walk back.
  void renamed(const std::string& from, const std::string& to) {
    names.renamed_from[path_key(orig(to))] = orig(from);
    names.renamed_to[path_key(orig(from))] = orig(to);
  }
  UndoSummary undo(bool dry = false) { return undo_restore(evidence, dry, ops); }
  // Searches the whole temporary tree, not just the docs, because evidence copies are also written
  // under a name with this suffix first.
  bool no_temp_files() const {
    for (auto& e : fs::recursive_directory_iterator(dir.path()))
      if (e.path().string().ends_with(".vl-restored")) return false;
    return true;
  }
};

std::string counts(const RestoreSummary& s) { return format_restore_summary(s); }
std::string counts(const UndoSummary& s) { return format_undo_summary(s); }

}  // namespace

// Each case runs in a fresh World: setup arranges the files, one restore runs, and the summary,
// the lines and the disk are compared. A case without expected lines is judged by its counters and
// its check alone.
TEST(Restore, CaseTable) {
  struct Case {
    const char* name;
    std::function<void(World&)> setup;
    bool dry;
    std::string summary;
    std::vector<std::string> lines;  // "{orig}" stands for the target's path
    std::function<void(World&)> check;
  };
  const std::string O = "original text", E = "ENCRYPTED!!";
  std::vector<Case> cases = {
      {"missing manifest", [](World& w) { fs::remove_all(w.journal); }, false,
       "restored 0, already-original 0, corrupt 0, missing-orig 0, failed 1", {}, nullptr},
      {"recreate", [&](World& w) { w.copy(3, w.orig("a.txt"), O); }, false,
       "restored 1, already-original 0, corrupt 0, missing-orig 0, failed 0", {"seq 3: restored {orig}"},
       [&](World& w) {
         EXPECT_EQ(slurp(w.target("a.txt")), O);
         // Recreating a file displaces nothing, so not even the evidence folder appears. It also
         // means that no undo entry exists for such a file.
         EXPECT_FALSE(fs::exists(w.evidence));
       }},
      {"already original is not rewritten",
       [&](World& w) {
         w.copy(3, w.orig("a.txt"), O);
         put(w.target("a.txt"), O);
       },
       false, "restored 0, already-original 1, corrupt 0, missing-orig 0, failed 0",
       {"seq 3: already original, skipped {orig}"}, [](World& w) { EXPECT_EQ(w.ops.changes(), 0); }},
      {"replace",
       [&](World& w) {
         w.copy(7, w.orig("a.txt"), O);
         put(w.target("a.txt"), E);
       },
       false, "restored 1, already-original 0, corrupt 0, missing-orig 0, failed 0", {"seq 7: restored {orig}"},
       [&](World& w) {
         EXPECT_EQ(slurp(w.target("a.txt")), O);
         EXPECT_EQ(slurp(w.evidence / "000007.replaced"), E);
         // The index line is compared byte for byte, key order included. Undo needs both hashes:
         // replaced_sha256 to check the evidence file, and restored_sha256 to see whether the
         // target has changed since the restore.
         EXPECT_EQ(slurp(w.evidence / "replaced.jsonl"),
                   "{\"orig\":" + nlohmann::json(w.orig("a.txt")).dump() + ",\"replaced_sha256\":\"" + sha(E) +
                       "\",\"restored_sha256\":\"" + sha(O) + "\",\"seq\":7}\n");
       }},
      {"corrupt copy leaves the target",
       [&](World& w) {
         // The manifest keeps the hash of the original text while the copy is overwritten
         // afterwards, so the two disagree. The target has to keep its content, encrypted as it
         // is, because there is nothing proven to put in its place.
         w.copy(2, w.orig("a.txt"), O);
         put(w.journal / "000002.orig", "tampered");
         put(w.target("a.txt"), E);
       },
       false, "restored 0, already-original 0, corrupt 1, missing-orig 0, failed 0",
       {"seq 2: journaled copy fails its own hash -- NOT restoring {orig}"},
       [&](World& w) { EXPECT_EQ(slurp(w.target("a.txt")), E); }},
      {"a copy taken after its write went through is never put back, and counted once",
       [&](World& w) {
         w.copy(4, w.orig("a.txt"), E);  // the copy holds what the write made
         // The copy passes its hash check, so the mark alone keeps it from being put back. Two
         // manifest lines name seq 4, yet the summary says failed 1, and b.txt shows that the
         // copies after it still go ahead.
         w.mark_unheld(4, w.orig("a.txt"), E);
         w.copy(5, w.orig("b.txt"), O);
         put(w.target("a.txt"), E + "2");
       },
       false, "restored 1, already-original 0, corrupt 0, missing-orig 0, failed 1",
       {"seq 4: copied after the write had gone through (unheld) -- NOT restoring {orig}", "seq 5: restored {orig2}"},
       [&](World& w) { EXPECT_EQ(slurp(w.target("a.txt")), E + "2"); }},
      {"a dry run says the same of an unheld copy",
       [&](World& w) {
         w.copy(4, w.orig("a.txt"), E);
         w.mark_unheld(4, w.orig("a.txt"), E);
       },
       true, "restored 0, already-original 0, corrupt 0, missing-orig 0, failed 1",
       {"seq 4: copied after the write had gone through (unheld) -- NOT restoring {orig}"},
       [&](World& w) { EXPECT_FALSE(fs::exists(w.target("a.txt"))); }},
      {"missing copy",
       [&](World& w) {
         // The manifest line stays behind when the copy is deleted, so the file is counted under
         // missing-orig and not under corrupt, which is for a copy that exists but does not match.
         w.copy(2, w.orig("a.txt"), O);
         fs::remove(w.journal / "000002.orig");
       },
       false, "restored 0, already-original 0, corrupt 0, missing-orig 1, failed 0", {}, nullptr},
      {"duplicate lines for one path: the first copy wins",
       [&](World& w) {
         // Seq 4 holds the original and seq 9 what had already been written over it, so taking the
         // latest copy would restore encrypted content. The later copy gets a line but no counter,
         // which is why two manifest lines add up to restored 1.
         w.copy(4, w.orig("a.txt"), O);
         w.copy(9, w.orig("a.txt"), E + "1");
         put(w.target("a.txt"), E + "2");
       },
       false, "restored 1, already-original 0, corrupt 0, missing-orig 0, failed 0",
       {"seq 4: restored {orig}", "seq 9: a later copy of {orig} -- skipped (the first copy is seq 4)"},
       [&](World& w) { EXPECT_EQ(slurp(w.target("a.txt")), O); }},
      {"dry run changes nothing",
       [&](World& w) {
         // In a dry run "restored" counts what a real run would do: one file to recreate and one
         // to replace make 2, while the disk stays as it was.
         w.copy(1, w.orig("a.txt"), O);
         w.copy(2, w.orig("b.txt"), O);
         put(w.target("b.txt"), E);
       },
       true, "restored 2, already-original 0, corrupt 0, missing-orig 0, failed 0",
       {"seq 1: WOULD recreate (target empty) {orig}", "seq 2: WOULD replace (current -> evidence) {orig2}"},
       [&](World& w) {
         EXPECT_FALSE(fs::exists(w.target("a.txt")));
         EXPECT_EQ(slurp(w.target("b.txt")), E);
         EXPECT_EQ(w.ops.changes(), 0);
       }},
      {"relative and .. paths are refused",
       [&](World& w) {
         // The first path is relative; the second is absolute but has a \"..\" component. Both are
         // refused before anything is changed, even though the second would end up inside the
         // test's own folder.
         w.copy(1, "docs/a.txt", O);
         w.copy(2, vl::path_text(w.targets / ".." / "x.txt"), O);
       },
       false, "restored 0, already-original 0, corrupt 0, missing-orig 0, failed 2", {}, [](World& w) {
         EXPECT_EQ(w.ops.changes(), 0);
       }},
      {"a target that cannot be read is not recreated",
       [&](World& w) {
         w.copy(1, w.orig("a.txt"), O);
         put(w.target("a.txt"), E);
         // Only reads of the target fail. An unreadable file must not be taken for an absent one:
         // its content could not be put into evidence, so the line fails and the file stays.
         w.ops.fail(FsStep::Read, FsErrorKind::Other, [&w](const fs::path& p) { return p == w.target("a.txt"); });
       },
       false, "restored 0, already-original 0, corrupt 0, missing-orig 0, failed 1",
       {"seq 1: current content cannot be read (injected failure) -- NOT restoring {orig}"},
       [&](World& w) { EXPECT_EQ(slurp(w.target("a.txt")), E); }},
      {"evidence is never overwritten",
       [&](World& w) {
         // The evidence name of seq 1 is already taken by content that is not the target's.
         // Restore may neither overwrite it nor go on without evidence, so the target stays
         // encrypted.
         w.copy(1, w.orig("a.txt"), O);
         put(w.target("a.txt"), E);
         fs::create_directories(w.evidence);
         put(w.evidence / "000001.replaced", "older evidence");
       },
       false, "restored 0, already-original 0, corrupt 0, missing-orig 0, failed 1", {}, [&](World& w) {
         EXPECT_EQ(slurp(w.evidence / "000001.replaced"), "older evidence");
         EXPECT_EQ(slurp(w.target("a.txt")), E);
       }},
      {"evidence of an interrupted run is taken over once",
       [&](World& w) {
         // This is what a run leaves that ended after saving the evidence and before writing its
         // index line: 000001.replaced already equals the target. In contrast to the case above it
         // is accepted as this restore's own evidence, and the index gets exactly one line for it.
         w.copy(1, w.orig("a.txt"), O);
         put(w.target("a.txt"), E);
         fs::create_directories(w.evidence);
         put(w.evidence / "000001.replaced", E);
       },
       false, "restored 1, already-original 0, corrupt 0, missing-orig 0, failed 0", {}, [&](World& w) {
         EXPECT_EQ(slurp(w.target("a.txt")), O);
         auto index = slurp(w.evidence / "replaced.jsonl");
         EXPECT_EQ(std::count(index.begin(), index.end(), '\n'), 1);
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    c.setup(w);
    RestoreSummary s = w.restore(c.dry);
    EXPECT_EQ(counts(s), c.summary);
    // The loop ends with the shorter list, so a missing line cannot cause a read past the end; the
    // size comparison after it reports the difference.
    for (std::size_t i = 0; i < c.lines.size() && i < s.lines.size(); ++i) {
      std::string want = c.lines[i];
      // Each tag is replaced at its first place only, which is enough because no expected line in
      // this table names the same path twice. The search for {orig} cannot hit {orig2}, since the
      // closing brace is part of the tag.
      for (auto [tag, name] : {std::pair{"{orig2}", "b.txt"}, std::pair{"{orig}", "a.txt"}})
        if (auto at = want.find(tag); at != std::string::npos) want.replace(at, std::string(tag).size(), w.orig(name));
      EXPECT_EQ(s.lines[i], want);
    }
    if (!c.lines.empty()) {
      EXPECT_EQ(s.lines.size(), c.lines.size());
    }
    if (c.check) c.check(w);
    EXPECT_TRUE(w.no_temp_files());
  }
}

// Files the tree created are cleared away, not "restored" to their empty beginning; a file the
// tree renamed gets its original back under the name it had, and the renamed file goes to
// evidence. Each case is also undone, which puts back every file the restore took away.
TEST(Restore, WhatTheTreeDidToNames) {
  const std::string O = "original text", E = "ENCRYPTED!!";
  struct Case {
    const char* name;
    std::function<void(World&)> setup;
    bool dry;
    std::string summary;
    std::vector<std::string> lines;  // {a} a.txt, {l} a.txt.locked, {t} a.tmp
    std::map<std::string, std::string> after;  // file -> content, "-" absent
    std::map<std::string, std::string> evidence;  // evidence file -> content
    std::string undo;  // summary of an undo afterwards ("" none)
  };
  // The document read and deleted, its encrypted twin written new; the document renamed, then
  // rewritten under its new name.
  auto new_file_and_delete = [&](World& w) {
    // The copy of a.txt.locked is empty because it was taken when the name was new. Putting it
    // back would only leave an empty file, so the encrypted twin goes to evidence as
    // 000002.replaced and its name is removed. Undo then counts 1 and not 2: recreating a.txt
    // displaced nothing and left no entry.
    w.copy(1, w.orig("a.txt"), O);
    w.copy(2, w.orig("a.txt.locked"), "");
    put(w.target("a.txt.locked"), E);
    w.created("a.txt.locked");
  };
  auto renamed_then_changed = [&](World& w) {
    // The only copy was taken under the new name but holds what a.txt held, because the rename
    // came before the write. The original therefore goes to a.txt and the file under the locked
    // name goes to evidence. Both lines carry seq 1, and the pair counts as one restored file.
    w.copy(1, w.orig("a.txt.locked"), O);
    put(w.target("a.txt.locked"), E);
    w.renamed("a.txt", "a.txt.locked");
  };
  std::vector<Case> cases = {
      {"new file and delete: the original back, the tree's file removed",
       new_file_and_delete,
       false, "restored 1, already-original 0, corrupt 0, missing-orig 0, failed 0, removed 1 file(s) the tree created",
       {"seq 1: restored {a}", "seq 2: removed {l}, which the tree created (kept in evidence)"},
       {{"a.txt", O}, {"a.txt.locked", "-"}}, {{"000002.replaced", E}},
       "undone 1, skipped-changed 0, missing-evidence 0, corrupt 0, failed 0"},
      {"dry run of the same",
       new_file_and_delete,
       true, "restored 1, already-original 0, corrupt 0, missing-orig 0, failed 0, removed 1 file(s) the tree created",
       {"seq 1: WOULD recreate (target empty) {a}", "seq 2: WOULD remove {l} (created by the tree -> evidence)"},
       {{"a.txt", "-"}, {"a.txt.locked", E}}, {}, ""},
      {"a created name whose copy has content held an original",
       [&](World& w) {
         // The name is listed as created, but its copy is not empty, so content stood there when
         // it was copied. That makes it an ordinary original to restore; only an empty copy of a
         // created name leads to removal.
         w.copy(1, w.orig("a.txt"), O);
         put(w.target("a.txt"), E);
         w.created("a.txt");
       },
       false, "restored 1, already-original 0, corrupt 0, missing-orig 0, failed 0", {"seq 1: restored {a}"},
       {{"a.txt", O}}, {{"000001.replaced", E}}, ""},
      {"a created file the tree removed itself",
       [&](World& w) {
         // No file is put on disk, so there is nothing left to remove. The case gives a line but
         // raises no counter, neither removed nor failed.
         w.copy(2, w.orig("a.txt.locked"), "");
         w.created("a.txt.locked");
       },
       false, "restored 0, already-original 0, corrupt 0, missing-orig 0, failed 0",
       {"seq 2: {l}, which the tree created, is gone already"}, {{"a.txt.locked", "-"}}, {}, ""},
      {"created, then renamed: the last name is removed",
       [&](World& w) {
         // Only a.tmp was copied and only a.tmp is listed as created, yet the content now lies
         // under a.txt.locked. The rename map leads from one to the other, and the evidence takes
         // the number of the copy of a.tmp.
         w.copy(1, w.orig("a.tmp"), "");
         put(w.target("a.txt.locked"), E);
         w.created("a.tmp");
         w.renamed("a.tmp", "a.txt.locked");
       },
       false, "restored 0, already-original 0, corrupt 0, missing-orig 0, failed 0, removed 1 file(s) the tree created",
       {"seq 1: removed {l}, which the tree created (kept in evidence)"}, {{"a.txt.locked", "-"}, {"a.tmp", "-"}},
       {{"000001.replaced", E}}, "undone 1, skipped-changed 0, missing-evidence 0, corrupt 0, failed 0"},
      {"renamed, then changed: the original under its old name",
       renamed_then_changed,
       false, "restored 1, already-original 0, corrupt 0, missing-orig 0, failed 0",
       {"seq 1: restored {a} (renamed by the tree to {l})", "seq 1: moved {l} (renamed by the tree) to evidence"},
       {{"a.txt", O}, {"a.txt.locked", "-"}}, {{"000001.replaced", E}},
       "undone 1, skipped-changed 0, missing-evidence 0, corrupt 0, failed 0"},
      {"renamed, and the old name now belongs to another file",
       [&](World& w) {
         // The same rename as in the case before, but a.txt exists again with foreign content.
         // Writing the original there would displace a file that is not the renamed one, so the
         // line fails as a whole: the locked file is not moved to evidence either, and nothing is
         // left half done.
         renamed_then_changed(w);
         put(w.target("a.txt"), "someone else's");
       },
       false, "restored 0, already-original 0, corrupt 0, missing-orig 0, failed 1",
       {"seq 1: {a} now belongs to another file -- NOT restoring the original of {l} there"},
       {{"a.txt", "someone else's"}, {"a.txt.locked", E}}, {}, ""},
      {"renamed twice: back to the first name",
       [&](World& w) {
         // The copy's name leads back over two renames, from a.txt.locked to a.tmp and from there
         // to a.txt. The name in the middle gets no file.
         w.copy(1, w.orig("a.txt.locked"), O);
         put(w.target("a.txt.locked"), E);
         w.renamed("a.txt", "a.tmp");
         w.renamed("a.tmp", "a.txt.locked");
       },
       false, "restored 1, already-original 0, corrupt 0, missing-orig 0, failed 0",
       {"seq 1: restored {a} (renamed by the tree to {l})", "seq 1: moved {l} (renamed by the tree) to evidence"},
       {{"a.txt", O}, {"a.txt.locked", "-"}, {"a.tmp", "-"}}, {{"000001.replaced", E}}, ""},
      {"copied before the rename and after it: the first copy, one move",
       [&](World& w) {
         // Both copies belong to one file, since the locked name leads back to a.txt. Seq 2 is
         // therefore a later copy of a.txt, and the renamed file is moved to evidence once, under
         // seq 1.
         w.copy(1, w.orig("a.txt"), O);
         w.copy(2, w.orig("a.txt.locked"), O);
         put(w.target("a.txt.locked"), E);
         w.renamed("a.txt", "a.txt.locked");
       },
       false, "restored 1, already-original 0, corrupt 0, missing-orig 0, failed 0",
       {"seq 1: restored {a}", "seq 1: moved {l} (renamed by the tree) to evidence",
        "seq 2: a later copy of {a} -- skipped (the first copy is seq 1)"},
       {{"a.txt", O}, {"a.txt.locked", "-"}}, {{"000001.replaced", E}}, ""},
      {"changed in place, then renamed",
       [&](World& w) {
         // The copy already carries the right name because it was taken before the rename. The
         // rename map is still needed to find the encrypted file that has to be taken away from
         // its last name.
         w.copy(1, w.orig("a.txt"), O);
         put(w.target("a.txt.locked"), E);
         w.renamed("a.txt", "a.txt.locked");
       },
       true, "restored 1, already-original 0, corrupt 0, missing-orig 0, failed 0",
       {"seq 1: WOULD recreate (target empty) {a}", "seq 1: WOULD move {l} (renamed by the tree) to evidence"},
       {{"a.txt", "-"}, {"a.txt.locked", E}}, {}, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    c.setup(w);
    RestoreSummary s = w.restore(c.dry);
    EXPECT_EQ(counts(s), c.summary);
    std::vector<std::string> want;
    for (std::string line : c.lines) {
      // The inner loop replaces a tag wherever it occurs in the line. It ends because the path it
      // puts in does not contain the tag again.
      for (auto [tag, name] : {std::pair{"{a}", "a.txt"}, std::pair{"{l}", "a.txt.locked"}, std::pair{"{t}", "a.tmp"}})
        for (auto at = line.find(tag); at != std::string::npos; at = line.find(tag))
          line.replace(at, std::string(tag).size(), w.orig(name));
      want.push_back(line);
    }
    // Here the whole list has to match, order included: the line about the moved file comes
    // directly after the line of the copy it belongs to.
    EXPECT_EQ(s.lines, want);
    for (const auto& [file, content] : c.after) {
      if (content == "-")
        EXPECT_FALSE(fs::exists(w.target(file))) << file;
      else
        EXPECT_EQ(slurp(w.target(file)), content) << file;
    }
    for (const auto& [file, content] : c.evidence) EXPECT_EQ(slurp(w.evidence / file), content) << file;
    if (c.dry) {
      EXPECT_EQ(w.ops.changes(), 0);
    }
    EXPECT_TRUE(w.no_temp_files());
    if (c.undo.empty()) continue;
    // The undo index names what was taken away, with no restored content to check against.
    auto index = slurp(w.evidence / "replaced.jsonl");
    EXPECT_NE(index.find("\"restored_sha256\":\"\""), std::string::npos) << index;
    EXPECT_EQ(counts(w.undo()), c.undo);
    // The file that was taken away is back under the name the tree gave it. Undo could write there
    // because the name was free.
    EXPECT_EQ(slurp(w.target("a.txt.locked")), E);
  }
}

// A file the tree renamed but never opened to change has no copy: it goes back to its first
// name (never over a file that holds that name now), and with nothing to show that its content
// is the original it is counted not restored.
TEST(Restore, RenamedFilesWithoutACopyAreNamedBackButNotCountedRestored) {
  const std::string kNoCopy = "; no journal copy shows it holds its original content -- not counted restored";
  // The three cases differ in what happens on disk but end in the same counts: one file without a
  // copy and restored 0, even when the rename back succeeded.
  struct Case {
    const char* name;
    bool dry;
    bool first_name_taken;
    std::string line;  // {a} a.txt, {l} a.txt.locked
    std::string a_after, l_after;  // "-" absent
  } cases[] = {
      {"named back", false, false, "renamed {l} back to {a} (renamed by the tree)" + kNoCopy, "O", "-"},
      {"dry run", true, false, "WOULD rename {l} back to {a} (renamed by the tree)" + kNoCopy, "-", "O"},
      {"the first name is taken", false, true, "{a} now belongs to another file -- NOT renaming {l} back" + kNoCopy,
       "other", "O"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    put(w.target("a.txt.locked"), "O");
    if (c.first_name_taken) put(w.target("a.txt"), "other");
    // Two renames lead from a.txt to the locked name, so the file has to go back to the first name
    // and not to a.tmp, the one just before the last.
    w.renamed("a.txt", "a.tmp");
    w.renamed("a.tmp", "a.txt.locked");
    // No journal is passed at all, so the single summary that comes back is the extra one for
    // files the tree renamed without a copy.
    auto out = restore_from_journals({}, c.dry, w.ops, w.names);
    ASSERT_EQ(out.size(), 1u);
    std::string want = c.line;
    for (auto [tag, name] : {std::pair{"{a}", "a.txt"}, std::pair{"{l}", "a.txt.locked"}})
      want.replace(want.find(tag), std::string(tag).size(), w.orig(name));
    EXPECT_EQ(out[0].lines, std::vector<std::string>{want});
    EXPECT_EQ(counts(out[0]),
              "restored 0, already-original 0, corrupt 0, missing-orig 0, failed 0, not restored 1 file(s) without a "
              "journal copy");
    for (auto [file, content] : {std::pair{"a.txt", c.a_after}, std::pair{"a.txt.locked", c.l_after}}) {
      if (content == "-")
        EXPECT_FALSE(fs::exists(w.target(file))) << file;
      else
        EXPECT_EQ(slurp(w.target(file)), content) << file;
    }
  }
  // A copy of either name means the file was opened to change it: the journal's lines decide.
  World w;
  put(w.target("a.txt.locked"), "O");
  w.renamed("a.txt", "a.txt.locked");
  w.copy(1, w.orig("a.txt.locked"), "O");
  // One source gives exactly one summary. The copy of the locked name leaves the file to that
  // journal's lines, so no extra summary for files without a copy is added.
  EXPECT_EQ(restore_from_journals({{w.journal, w.evidence}}, false, w.ops, w.names).size(), 1u);
}

// A file the tree made is taken away only when its content is in evidence and recorded: a step
// that fails leaves it where it was.
TEST(Restore, ClearingAFailedStepLeavesTheFile) {
  for (FsStep step : {FsStep::CreateDirs, FsStep::Append, FsStep::Remove}) {
    SCOPED_TRACE(int(step));
    World w;
    w.copy(2, w.orig("a.txt.locked"), "");
    put(w.target("a.txt.locked"), "ENC");
    w.created("a.txt.locked");
    // The failure is limited to the evidence folder, its index and the created file, one for each
    // of the three steps, so that each step fails at the place that matters for the clearing.
    w.ops.fail(step, FsErrorKind::Other, [&w](const fs::path& p) {
      return p == w.evidence || p == w.evidence / "replaced.jsonl" || p == w.target("a.txt.locked");
    });
    auto s = w.restore();
    EXPECT_EQ(s.failed, 1u);
    EXPECT_EQ(s.removed, 0u);
    ASSERT_EQ(s.lines.size(), 1u);
    EXPECT_NE(s.lines[0].find("left in place"), std::string::npos) << s.lines[0];
    EXPECT_EQ(slurp(w.target("a.txt.locked")), "ENC");
    // Whatever was put into evidence before the failing step is taken back, so no evidence file is
    // left without its index line. The next run starts from the same state as the first and
    // succeeds.
    EXPECT_FALSE(fs::exists(w.evidence / "000002.replaced"));
    w.ops.clear();
    EXPECT_EQ(w.restore().removed, 1u);
    EXPECT_FALSE(fs::exists(w.target("a.txt.locked")));
  }
}

TEST(Restore, MissingManifestLine) {
  World w;
  auto s = w.restore();
  ASSERT_EQ(s.lines.size(), 1u);
  // Searching backwards from position 0 can only match at the beginning, so this tests a prefix.
  // The rest of the line is the system's own reason, which differs between platforms. Other tests
  // below use the same form.
  EXPECT_EQ(s.lines[0].rfind("cannot read " + vl::path_text(w.journal / "manifest.jsonl") + ": ", 0), 0u);
}

TEST(Restore, AFailureAtEveryStepLeavesTheTargetAsItWas) {
  const std::string O = "original", E = "encrypted content";
  struct Case {
    FsStep step;
    std::string line_start;
  } cases[] = {
      {FsStep::CreateDirs, "seq 5: "},
      {FsStep::WriteTemp, "seq 5: restore write failed (injected failure)"},
      {FsStep::LinkNew, "seq 5: restored"},  // falls back to a copy
      {FsStep::Append, "seq 5: undo index not written (injected failure) -- NOT restoring"},
      {FsStep::Replace, "seq 5: restore write failed (injected failure)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.step));
    World w;
    w.copy(5, w.orig("a.txt"), O);
    put(w.target("a.txt"), E);
    // Without a path condition the failure applies to the step wherever it is used, in the
    // evidence folder as well as beside the target.
    w.ops.fail(c.step);
    auto s = w.restore();
    ASSERT_EQ(s.lines.size(), 1u);
    EXPECT_EQ(s.lines[0].rfind(c.line_start, 0), 0u) << s.lines[0];
    EXPECT_TRUE(w.no_temp_files());
    // A failed link does not fail the restore. The displaced content is copied into evidence
    // instead, and the outcome is the same as with a link.
    if (c.step == FsStep::LinkNew) {
      EXPECT_EQ(slurp(w.target("a.txt")), O);
      EXPECT_EQ(slurp(w.evidence / "000005.replaced"), E);
      continue;
    }
    EXPECT_EQ(s.failed, 1u);
    EXPECT_EQ(slurp(w.target("a.txt")), E);
    EXPECT_FALSE(fs::exists(w.evidence / "000005.replaced"));
    // The empty string stands for an index that was never created as well as for one whose line
    // was taken back. In the Replace case the line had already been written when the rename
    // failed, so it has to be removed again.
    EXPECT_EQ(slurp(w.evidence / "replaced.jsonl"), "");
    // Nothing stands in the way of the next run.
    w.ops.clear();
    EXPECT_EQ(w.restore().restored, 1u);
    EXPECT_EQ(slurp(w.target("a.txt")), O);
    EXPECT_EQ(slurp(w.evidence / "000005.replaced"), E);
  }
  // Recreating: the rename that would take the free name fails.
  World w;
  w.copy(5, w.orig("a.txt"), O);
  // A target that does not exist is created by MoveNew, which takes only a free name, and not by
  // Replace. Nothing has been displaced at that point, so the temporary file is all there is to
  // clean up.
  w.ops.fail(FsStep::MoveNew);
  EXPECT_EQ(w.restore().failed, 1u);
  EXPECT_FALSE(fs::exists(w.target("a.txt")));
  EXPECT_TRUE(w.no_temp_files());
}

// The replace fails after the system has already moved things (as ReplaceFileW can): whatever
// may hold the displaced file stays, the failure is counted and said, and undo-restore puts a
// missing target back.
TEST(Restore, AFailedReplaceNeverLosesTheReplacedFile) {
  const std::string O = "original", E = "encrypted content";
  using Effect = vl::response::testing::FaultyFileOps::ReplaceEffect;
  // Imitates a replace that has already moved the target to the backup name when it reports
  // failure, which leaves no file under the target's name.
  const Effect to_backup = [](const fs::path&, const fs::path& target, const fs::path& backup) {
    fs::rename(target, backup);
  };
  // Builds the warning for a target that is no longer in place. With an empty backup name it
  // mentions the evidence copy alone, otherwise both places. It returns a function because the
  // paths are known only once the case has its World.
  auto missing = [](std::string backup) {
    return [backup](const World& w) {
      std::string kept = vl::path_text(w.evidence / "000005.replaced");
      if (!backup.empty()) kept += " and " + vl::path_text(w.evidence / backup);
      return "seq 5: WARNING " + w.orig("a.txt") + " is not in place -- what it held is kept as " + kept +
             "; undo-restore puts it back";
    };
  };
  struct Case {
    const char* name;
    std::function<void(World&)> setup;
    Effect effect;
    std::string target;       // its content afterwards; "-": absent
    std::string backup_name;  // the backup left in evidence; empty: none
    std::function<std::string(const World&)> second_line;  // the line after the failure line, if any
  };
  const std::vector<Case> cases = {
      {"nothing moved", nullptr, nullptr, E, "", nullptr},
      {"the target left under the backup name", nullptr, to_backup, "-", "000005.backup", missing("000005.backup")},
      {"a backup from an earlier failure is never reused",
       [](World& w) {
         // The usual backup name is taken by an earlier failure. The replaced file has to pass
         // through 000005.backup-2, and the older backup must keep its content, which is checked
         // further down.
         fs::create_directories(w.evidence);
         put(w.evidence / "000005.backup", "kept earlier");
       },
       to_backup, "-", "000005.backup-2", missing("000005.backup-2")},
      {"a copy left under the backup name", nullptr,
       [](const fs::path&, const fs::path& target, const fs::path& backup) { fs::copy_file(target, backup); }, E,
       "000005.backup",
       [](const World& w) { return "seq 5: the replace left " + vl::path_text(w.evidence / "000005.backup") + " -- kept"; }},
      {"the target gone, no backup", nullptr,
       [](const fs::path&, const fs::path& target, const fs::path&) { fs::remove(target); }, "-", "", missing("")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    w.copy(5, w.orig("a.txt"), O);
    put(w.target("a.txt"), E);
    if (c.setup) c.setup(w);
    w.ops.fail(FsStep::Replace);
    // The effect runs as part of the failing replace, so it sets what the disk looks like when the
    // restore learns of the failure.
    w.ops.on_failed_replace(c.effect);
    auto s = w.restore();
    EXPECT_EQ(counts(s), "restored 0, already-original 0, corrupt 0, missing-orig 0, failed 1");
    std::vector<std::string> want = {"seq 5: restore write failed (injected failure) " + w.orig("a.txt")};
    if (c.second_line) want.push_back(c.second_line(w));
    EXPECT_EQ(s.lines, want);
    EXPECT_EQ(fs::exists(w.target("a.txt")) ? slurp(w.target("a.txt")) : "-", c.target);
    if (!c.backup_name.empty()) {
      EXPECT_EQ(slurp(w.evidence / c.backup_name), E);
    }
    // Only the case where nothing moved has no second line. The target is in place and no backup
    // was left, so the preparations can be undone without losing content.
    if (!c.second_line) {
      // Everything is as it was: the steps before are taken back.
      EXPECT_FALSE(fs::exists(w.evidence / "000005.replaced"));
      EXPECT_TRUE(w.no_temp_files());
      continue;
    }
    // Nothing that may hold the only copy is removed: the evidence, its index line, the
    // temporary file, the backups.
    EXPECT_EQ(slurp(w.evidence / "000005.replaced"), E);
    EXPECT_NE(slurp(w.evidence / "replaced.jsonl").find("\"seq\":5"), std::string::npos);
    EXPECT_EQ(slurp(restore_temp_path(w.target("a.txt"))), O);
    if (c.setup) {
      EXPECT_EQ(slurp(w.evidence / "000005.backup"), "kept earlier");
    }
    // The case with a copy under the backup name still has its target and ends here. In the others
    // the target is absent, which undo does not count as changed, so it writes the evidence copy
    // back under the free name.
    if (c.target != "-") continue;
    w.ops.clear();
    EXPECT_EQ(counts(w.undo()), "undone 1, skipped-changed 0, missing-evidence 0, corrupt 0, failed 0");
    EXPECT_EQ(slurp(w.target("a.txt")), E);
  }
}

TEST(Undo, AFailedReplaceKeepsWhatItDisplaced) {
  World w;
  w.copy(1, w.orig("a.txt"), "original");
  put(w.target("a.txt"), "encrypted");
  ASSERT_EQ(w.restore().restored, 1u);
  EXPECT_FALSE(fs::exists(w.evidence / "000001.backup"));  // removed after the restore's replace
  // The same failure as above, now during undo and with the roles exchanged. The file being
  // displaced is the restored original, so the backup holds \"original\" and the temporary file
  // holds the encrypted content that undo was about to put in place. With the target gone, both
  // stay, and so does the evidence.
  w.ops.fail(FsStep::Replace);
  w.ops.on_failed_replace([](const fs::path&, const fs::path& target, const fs::path& backup) {
    fs::rename(target, backup);
  });
  auto s = w.undo();
  EXPECT_EQ(format_undo_summary(s), "undone 0, skipped-changed 0, missing-evidence 0, corrupt 0, failed 1");
  EXPECT_EQ(s.lines, std::vector<std::string>{"seq 1: undo write failed (injected failure; " + w.orig("a.txt") +
                                              " is not in place; what it held is kept as " +
                                              vl::path_text(w.evidence / "000001.backup") + ") " + w.orig("a.txt")});
  EXPECT_EQ(slurp(w.evidence / "000001.backup"), "original");
  EXPECT_EQ(slurp(restore_temp_path(w.target("a.txt"))), "encrypted");
  EXPECT_EQ(slurp(w.evidence / "000001.replaced"), "encrypted");
}

TEST(Restore, AcrossFoldersTheCopyWrittenFirstWins) {
  World w;
  fs::path a = w.dir / "j100", b = w.dir / "j200";
  w.copy(1, w.orig("x.txt"), "already encrypted by 100", a);
  // The test writes this copy second, so the time of the copy in `a` is then moved to five seconds
  // after it. By number alone seq 1 would beat seq 5, and the content that was already encrypted
  // would be restored.
  w.copy(5, w.orig("x.txt"), "true original", b);
  // 200's copy was made first, although its number is higher.
  fs::last_write_time(a / "000001.orig", fs::last_write_time(b / "000005.orig") + std::chrono::seconds(5));
  put(w.target("x.txt"), "now");
  // The summaries keep the order of the sources, although the winner is in the second. The skipped
  // line names the folder next to the number, because a seq says nothing without its journal when
  // there are several.
  auto out = restore_from_journals({{a, a / "evidence"}, {b, b / "evidence"}}, false, w.ops);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].lines, std::vector<std::string>{"seq 1: a later copy of " + w.orig("x.txt") +
                                                   " -- skipped (the first copy is seq 5 in " + vl::path_text(b) + ")"});
  EXPECT_EQ(out[1].restored, 1u);
  EXPECT_EQ(slurp(w.target("x.txt")), "true original");
}

// Restores share their flushes in batches; a step that fails for one file of a batch fails that
// file alone, and leaves nothing of it behind: no temporary file, no evidence, no index line.
TEST(Restore, AFailureInABatchAffectsOnlyItsFile) {
  const std::string O = "original ", E = "encrypted ";
  struct Case {
    const char* name;
    FsStep step;
    std::string fails;  // the file the step fails for ("" none)
    std::string line;   // b.txt's line
  } cases[] = {
      {"temporary file not written", FsStep::WriteTemp, "b", "seq 2: restore write failed (injected failure) {b}"},
      {"temporary file not flushed", FsStep::SyncFiles, "b", "seq 2: restore write failed (injected failure) {b}"},
      {"no hard link: a copy", FsStep::LinkNew, "b", "seq 2: restored {b}"},
      {"rename in the middle", FsStep::Replace, "b", "seq 2: restore write failed (injected failure) {b}"},
      {"rename of the last", FsStep::Replace, "c", "seq 2: restored {b}"},
      {"recreating rename", FsStep::MoveNew, "d", "seq 2: restored {b}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    // The number follows from the letter, so a, b and c are seq 1, 2 and 3 and each has an
    // encrypted target. d is added afterwards as seq 4 without a target, which puts a recreated
    // file into the same batch.
    for (std::string n : {"a", "b", "c"}) {
      w.copy(std::uint64_t(n[0] - 'a' + 1), w.orig(n + ".txt"), O + n);
      put(w.target(n + ".txt"), E + n);
    }
    w.copy(4, w.orig("d.txt"), O + "d");  // recreated
    const fs::path failing = w.target(c.fails + ".txt");
    // Steps report different paths for one file: writing, flushing and renaming give the temporary
    // name, linking gives the target. Accepting both lets one condition serve all the cases.
    w.ops.fail(c.step, FsErrorKind::Other, [failing](const fs::path& p) {
      return p == failing || p == restore_temp_path(failing);
    });
    auto s = w.restore();
    std::string b_line = c.line;
    b_line.replace(b_line.find("{b}"), 3, w.orig("b.txt"));
    ASSERT_EQ(s.lines.size(), 4u);
    EXPECT_EQ(s.lines[1], b_line);
    // Every other file is restored.
    std::string index;
    for (std::string n : {"a", "b", "c", "d"}) {
      const std::uint64_t seq = std::uint64_t(n[0] - 'a' + 1);
      // The link case names b as the file its step fails for, but b is still restored by way of a
      // copy, so it does not count as failed.
      const bool failed = c.fails == n && c.step != FsStep::LinkNew;
      // After a failure a, b and c keep their encrypted content. d had no file before, so it stays
      // absent, which slurp reads as an empty string.
      EXPECT_EQ(slurp(w.target(n + ".txt")), failed ? (n == "d" ? "" : E + n) : O + n) << n;
      if (failed) {
        EXPECT_NE(s.lines[seq - 1].find("restore write failed"), std::string::npos) << n;
      }
      const fs::path evidence = w.evidence / seq_name(seq, ".replaced");
      EXPECT_EQ(fs::exists(evidence), !failed && n != "d") << n;
      // The expected index is built in order of seq. When the rename of b fails, the lines of a, b
      // and c have already been written in one append, so the line of b has to be taken out from
      // between the other two while those stay unchanged.
      if (!failed && n != "d") index += format_undo_entry({seq, w.orig(n + ".txt"), sha(E + n), sha(O + n)});
    }
    EXPECT_EQ(counts(s), fmt::format("restored {}, already-original 0, corrupt 0, missing-orig 0, failed {}",
                                     c.step == FsStep::LinkNew ? 4 : 3, c.step == FsStep::LinkNew ? 0 : 1));
    EXPECT_EQ(slurp(w.evidence / "replaced.jsonl"), index);
    EXPECT_TRUE(w.no_temp_files());
    // The next run does the rest; an undo then puts back every file a restore replaced.
    w.ops.clear();
    // The second run restores the file that failed and finds the others already original. It must
    // not displace those again, or undo would no longer find the encrypted content it expects.
    w.restore();
    for (std::string n : {"a", "b", "c", "d"}) EXPECT_EQ(slurp(w.target(n + ".txt")), O + n) << n;
    // Three and not four: d was recreated, which displaced nothing, so it has no index line and
    // undo leaves it alone.
    EXPECT_EQ(counts(w.undo()), "undone 3, skipped-changed 0, missing-evidence 0, corrupt 0, failed 0");
    for (std::string n : {"a", "b", "c"}) EXPECT_EQ(slurp(w.target(n + ".txt")), E + n) << n;
  }
}

// A restored file whose folder cannot be flushed is in place but not yet safe from a crash: its
// line fails and says so, and what it replaced stays in evidence for undo.
TEST(Restore, AFolderThatCannotBeFlushedFailsItsLines) {
  World w;
  for (std::string n : {"a", "b"}) {
    w.copy(std::uint64_t(n[0] - 'a' + 1), w.orig(n + ".txt"), "original " + n);
    put(w.target(n + ".txt"), "encrypted " + n);
  }
  const fs::path folder = w.target("a.txt").parent_path();
  // Only the flush of the docs folder fails. The evidence folder can still be flushed, so both
  // restores get past their index lines and their renames before the failure comes.
  w.ops.fail(FsStep::SyncDirs, FsErrorKind::Other, [folder](const fs::path& p) { return p == folder; });
  auto s = w.restore();
  ASSERT_EQ(s.lines.size(), 2u);
  for (std::string n : {"a", "b"}) {
    const std::size_t i = std::size_t(n[0] - 'a');
    EXPECT_EQ(s.lines[i], fmt::format("seq {}: restored {}, but its folder could not be flushed to the disk (injected "
                                      "failure) -- a crash may still lose it",
                                      i + 1, w.orig(n + ".txt")));
    EXPECT_EQ(slurp(w.target(n + ".txt")), "original " + n);
    EXPECT_TRUE(fs::exists(w.evidence / seq_name(i + 1, ".replaced"))) << n;
  }
  // Both files have the right content, yet restored stays 0: a file counts as restored only once
  // the flush of its folder has succeeded as well.
  EXPECT_EQ(counts(s), "restored 0, already-original 0, corrupt 0, missing-orig 0, failed 2");
  // The lines failed but the index entries were not taken back, as they would be after a failed
  // rename. The encrypted files were really displaced here, and undo needs the entries to return
  // them.
  EXPECT_EQ(counts(w.undo()), "undone 2, skipped-changed 0, missing-evidence 0, corrupt 0, failed 0");
}

// What a crash (or power loss) may leave is safe only when every restore's pieces are on the disk
// before its rename: the temporary file's bytes, the evidence's new name, then the index line;
// and the renamed names are flushed before the restore ends.
TEST(Restore, EveryRenameWaitsForItsFlushes) {
  World w;
  for (std::string n : {"a", "b", "c"}) {
    w.copy(std::uint64_t(n[0] - 'a' + 1), w.orig(n + ".txt"), "original " + n);
    put(w.target(n + ".txt"), "encrypted " + n);
  }
  w.copy(4, w.orig("d.txt"), "original d");
  std::vector<std::pair<FsStep, fs::path>> steps;
  // Notes each step and its path before the step runs. The order of this list is what the rest of
  // the test examines.
  w.ops.before_each([&](FsStep step, const fs::path& p) { steps.emplace_back(step, p); });
  ASSERT_EQ(w.restore().restored, 4u);
  // Gives the position of the first matching step at or after `from`, or the size of the list when
  // there is none. A missing step thus ranks behind all real ones, so a check that it comes before
  // the rename fails as it should.
  auto at = [&](FsStep step, const fs::path& p, std::size_t from = 0) {
    for (std::size_t i = from; i < steps.size(); ++i)
      if (steps[i].first == step && steps[i].second == p) return i;
    return steps.size();
  };
  const fs::path index = w.evidence / "replaced.jsonl";
  for (std::string n : {"a", "b", "c", "d"}) {
    SCOPED_TRACE(n);
    const fs::path target = w.target(n + ".txt"), temp = restore_temp_path(target);
    // d has no target and gets its name through MoveNew, the others through Replace. Both steps
    // report the temporary file as their path.
    const std::size_t rename = n == "d" ? at(FsStep::MoveNew, temp) : at(FsStep::Replace, temp);
    ASSERT_LT(rename, steps.size());
    const std::size_t written = at(FsStep::WriteTemp, temp);
    // The search starts at the write, so a flush that came before the bytes were written would not
    // be accepted.
    EXPECT_LT(written, at(FsStep::SyncFiles, temp, written));
    EXPECT_LT(at(FsStep::SyncFiles, temp, written), rename);
    if (n != "d") {
      // Each search starts where the one before it ended, which forces the chain of link, flush of
      // the evidence folder, index line and rename. An index line that reached the disk before the
      // evidence name could point to a file that is missing after a crash.
      const std::size_t linked = at(FsStep::LinkNew, target);
      const std::size_t evidence_synced = at(FsStep::SyncDirs, w.evidence, linked);
      const std::size_t appended = at(FsStep::Append, index, evidence_synced);
      EXPECT_LT(linked, evidence_synced);
      EXPECT_LT(evidence_synced, appended);
      EXPECT_LT(appended, rename);
    }
    // A flush of the folder counts only when it comes after the rename, since an earlier one
    // cannot cover the new name.
    EXPECT_LT(at(FsStep::SyncDirs, w.targets, rename), steps.size());
  }
  // One flush serves the whole batch: one sync of the evidence folder, one append.
  EXPECT_EQ(w.ops.calls(FsStep::Append), 1);
  // The two calls are the evidence folder before the append and the docs folder after the renames.
  // With a flush per file there would be seven, three for the evidence and four for the targets.
  EXPECT_EQ(w.ops.calls(FsStep::SyncDirs), 2);
}

// An index whose last line has no line feed is mended before a line is appended: a torn line
// cut off, a whole one given its line feed. One that cannot be mended takes no line (it would run
// into the unfinished one): the restore that needs one fails and leaves the file as it was.
TEST(Restore, AnIndexLineCutShortIsCutOff) {
  for (bool mend_fails : {false, true}) {
    for (bool whole : {false, true}) {
      SCOPED_TRACE(fmt::format("whole {}, mend fails {}", whole, mend_fails));
      World w;
      w.copy(1, w.orig("a.txt"), "original");
      put(w.target("a.txt"), "encrypted");
      fs::create_directories(w.evidence);
      const std::string earlier = format_undo_entry({9, w.orig("z.txt"), sha("z"), sha("y")});
      // Both variants begin with one good line. The whole one adds the same line without its line
      // feed, so the record is complete; the torn one adds only its first 30 characters.
      const std::string index = earlier + (whole ? earlier.substr(0, earlier.size() - 1) : earlier.substr(0, 30));
      put(w.evidence / "replaced.jsonl", index);
      // Each kind is mended by a step of its own: a complete line gets its line feed through an
      // append, a torn one is cut off by truncating. The failure is set on the step that the
      // variant needs.
      if (mend_fails) w.ops.fail(whole ? FsStep::Append : FsStep::Truncate);
      auto s = w.restore();
      if (mend_fails) {
        ASSERT_EQ(s.lines.size(), 1u);
        EXPECT_EQ(s.lines[0], "seq 1: undo index not written (its last line could not be mended: injected failure) "
                              "-- NOT restoring " + w.orig("a.txt"));
        EXPECT_EQ(counts(s), "restored 0, already-original 0, corrupt 0, missing-orig 0, failed 1");
        EXPECT_EQ(slurp(w.target("a.txt")), "encrypted");
        // The index has to stay exactly as it was found. A new record added to it would join the
        // unfinished one and make both unreadable.
        EXPECT_EQ(slurp(w.evidence / "replaced.jsonl"), index);
        continue;
      }
      ASSERT_EQ(s.restored, 1u);
      // With a whole last line the index ends up with three records, two earlier ones and the new
      // one. With a torn one it has two, because the fragment is gone.
      EXPECT_EQ(slurp(w.evidence / "replaced.jsonl"),
                earlier + (whole ? earlier : "") +
                    format_undo_entry({1, w.orig("a.txt"), sha("encrypted"), sha("original")}));
    }
  }
}

TEST(Undo, CaseTable) {
  const std::string O = "original", E = "encrypted";
  struct Case {
    const char* name;
    std::function<void(World&)> after_restore;
    bool dry;
    std::string summary;
    std::string want_content;  // of a.txt afterwards; "-" absent
  };
  std::vector<Case> cases = {
      {"puts back", nullptr, false, "undone 1, skipped-changed 0, missing-evidence 0, corrupt 0, failed 0", E},
      {"dry run", nullptr, true, "undone 1, skipped-changed 0, missing-evidence 0, corrupt 0, failed 0", O},
      {"skips changed", [](World& w) { put(w.target("a.txt"), "edited later"); }, false,
       "undone 0, skipped-changed 1, missing-evidence 0, corrupt 0, failed 0", "edited later"},
      {"deleted target", [](World& w) { fs::remove(w.target("a.txt")); }, false,
       "undone 1, skipped-changed 0, missing-evidence 0, corrupt 0, failed 0", E},
      {"empty restored hash: an existing file is left",
       [&](World& w) {
         // Writes the kind of entry that a file taken away from its name gets, without a restored
         // hash. Undo then has nothing to compare an existing file with, so it leaves that file
         // and counts it as changed.
         put(w.evidence / "replaced.jsonl", format_undo_entry({1, w.orig("a.txt"), sha(E), ""}));
       },
       false, "undone 0, skipped-changed 1, missing-evidence 0, corrupt 0, failed 0", O},
      {"empty restored hash: a deleted file comes back",
       [&](World& w) {
         // The same entry as in the case above, but the name is free now. Nothing can be
         // overwritten, so the evidence is put back without a restored hash to compare with.
         put(w.evidence / "replaced.jsonl", format_undo_entry({1, w.orig("a.txt"), sha(E), ""}));
         fs::remove(w.target("a.txt"));
       },
       false, "undone 1, skipped-changed 0, missing-evidence 0, corrupt 0, failed 0", E},
      {"missing evidence", [](World& w) { fs::remove(w.evidence / "000001.replaced"); }, false,
       "undone 0, skipped-changed 0, missing-evidence 1, corrupt 0, failed 0", O},
      {"corrupt evidence", [](World& w) { put(w.evidence / "000001.replaced", "x"); }, false,
       "undone 0, skipped-changed 0, missing-evidence 0, corrupt 1, failed 0", O},
      {"unreadable target",
       [](World& w) {
         // Undo has to read the target to learn whether it still holds the restored content. A
         // target that cannot be read is neither changed nor absent, so the entry fails and the
         // file stays.
         w.ops.fail(FsStep::Read, FsErrorKind::Other, [&w](const fs::path& p) { return p == w.target("a.txt"); });
       },
       false, "undone 0, skipped-changed 0, missing-evidence 0, corrupt 0, failed 1", O},
      {"write fails", [](World& w) { w.ops.fail(FsStep::Replace); }, false,
       "undone 0, skipped-changed 0, missing-evidence 0, corrupt 0, failed 1", O},
      {"bad lines",
       [](World& w) {
         // The first line is valid JSON with nothing but a number, the second is not JSON, and
         // each counts as one failure. They replace the whole index, so a.txt has no entry left
         // and keeps its restored content.
         put(w.evidence / "replaced.jsonl", "{\"seq\":3}\nnot json\n");
       },
       false, "undone 0, skipped-changed 0, missing-evidence 0, corrupt 0, failed 2", O},
  };
  // Each case starts from a successful restore of a.txt, which leaves one evidence file and one
  // index line. after_restore then changes the target, the evidence, the index or the way the
  // steps behave.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    w.copy(1, w.orig("a.txt"), O);
    put(w.target("a.txt"), E);
    ASSERT_EQ(w.restore().restored, 1u);
    if (c.after_restore) c.after_restore(w);
    auto s = w.undo(c.dry);
    EXPECT_EQ(counts(s), c.summary);
    EXPECT_EQ(slurp(w.target("a.txt")), c.want_content);
    EXPECT_TRUE(w.no_temp_files());
  }
}

// The index and the evidence are still there after the first undo, so the second run meets the
// same two entries. The targets now hold e1 and e2, which no longer match the restored hashes, and
// both are skipped as changed.
TEST(Undo, SecondRunFindsEverythingChanged) {
  World w;
  w.copy(1, w.orig("a.txt"), "o1");
  w.copy(2, w.orig("b.txt"), "o2");
  put(w.target("a.txt"), "e1");
  put(w.target("b.txt"), "e2");
  ASSERT_EQ(w.restore().restored, 2u);
  EXPECT_EQ(w.undo().undone, 2u);
  auto again = w.undo();
  EXPECT_EQ(counts(again), "undone 0, skipped-changed 2, missing-evidence 0, corrupt 0, failed 0");
  EXPECT_EQ(slurp(w.target("a.txt")), "e1");
}

TEST(Undo, SubFoldersInByteOrderAndNothingToUndo) {
  World w;
  fs::path incident = w.dir / "incident" / "evidence";
  // In byte order \"100\" comes before \"20\", although it is the larger number and is created
  // second here. The expected lines can therefore come neither from the order of creation nor from
  // a numeric sort.
  for (std::string pid : {"20", "100"}) {
    fs::path j = w.dir / ("j" + pid);
    w.copy(1, w.orig(pid + ".txt"), "orig " + pid, j);
    put(w.target(pid + ".txt"), "enc " + pid);
    ASSERT_EQ(restore_from_journal(j, incident / pid, false, w.ops).restored, 1u);
  }
  // The incident folder has no index of its own, so the entries come from the indexes in its
  // sub-folders.
  auto s = undo_restore(incident, true, w.ops);
  EXPECT_EQ(s.lines, (std::vector<std::string>{"seq 1: WOULD put back " + w.orig("100.txt"),
                                               "seq 1: WOULD put back " + w.orig("20.txt")}));
  // The search goes one level down only. From here the indexes are two levels below, under
  // evidence and the process number, so none is found, and that counts as a failure and not as an
  // empty success.
  auto none = undo_restore(w.dir / "incident", false, w.ops);
  EXPECT_EQ(none.failed, 1u);
  ASSERT_EQ(none.lines.size(), 1u);
  EXPECT_EQ(none.lines[0].rfind("no replaced.jsonl under " + vl::path_text(w.dir / "incident") + " -- nothing to undo.", 0), 0u);
}

TEST(Records, ParseAndSafety) {
  // After the C++ escapes the JSON text still has doubled backslashes, which parse to \Device\x. A
  // negative number does not make the record unusable; the seq becomes 0.
  auto m = parse_manifest_entry("{\"seq\":-3,\"orig\":\"\\\\Device\\\\x\",\"sha256\":\"ab\"}");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->seq, 0u);
  EXPECT_EQ(m->orig, "\\Device\\x");
  // An `orig` of the wrong type is treated like one that is not there. The error still carries the
  // seq that could be read, so a failure can be tied to its record.
  auto missing = parse_manifest_entry("{\"seq\":4,\"orig\":7,\"sha256\":\"ab\"}");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().problem, RecordProblem::MissingField);
  EXPECT_EQ(missing.error().seq, 4u);
  EXPECT_EQ(parse_manifest_entry("[1,2").error().problem, RecordProblem::NotJson);
  EXPECT_EQ(parse_manifest_entry(std::string(kMaxRecordLineBytes + 1, ' ')).error().problem, RecordProblem::NotJson);
  // The one path built with an explicit length of 11 has a null character inside, at which a plain
  // literal would end. A \"..\" is refused only when it is a whole component, so a folder named
  // ..x passes.
  struct Case {
    std::string orig;
    bool safe;
  } cases[] = {
      {"\\Device\\HarddiskVolume3\\a.txt", true}, {"\\Device\\V\\..\\x", false}, {"rel\\a.txt", false},
      {"", false}, {std::string("\\Device\\a\0b", 11), false}, {"\\Device\\V\\..x\\ok", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_safe_target(c.orig), c.safe) << c.orig;
  // Spaces, tabs and carriage returns around a line are trimmed and blank lines are dropped, so
  // the three line feeds here yield two records.
  auto lines = split_record_lines(" a \r\n\n\tb\n");
  EXPECT_EQ(lines.lines, (std::vector<std::string_view>{"a", "b"}));
}

// A user (or a sync client) saves the file between the moment restore links its content into
// evidence and the rename (or the removal of a name the tree made): the newer file is kept in
// place, the line fails and says so, and nothing of the restore stays behind. Undo-restore the
// same.
TEST(Restore, ASaveDuringTheRestoreIsKept) {
  const std::string O = "original", E = "encrypted content", S = "saved meanwhile, newer";
  // The rename puts a different file under the target's name, while save_in_place keeps the file
  // and changes its content. Restore has to notice both, so comparing the file's identity alone
  // would not be enough.
  auto save_over = [](const fs::path& target, const std::string& bytes) {  // a new file renamed there
    const fs::path saved = fs::path(target).concat(".save");
    put(saved, bytes);
    fs::rename(saved, target);
  };
  auto save_in_place = [](const fs::path& target, const std::string& bytes) { put(target, bytes); };
  using Save = std::function<void(const fs::path&, const std::string&)>;
  // The file saved (S) the first time the step comes.
  auto save_before = [&S](World& w, FsStep at, const std::string& name, const Save& save) {
    // The callback outlives this helper, so its flag is held by a shared pointer. The flag also
    // limits the save to the first time the step comes.
    auto saved = std::make_shared<bool>(false);
    w.ops.before_each([&w, &S, at, name, save, saved](FsStep step, const fs::path&) {
      if (step != at || *saved) return;
      *saved = true;
      save(w.target(name), S);
    });
  };
  struct Case {
    const char* name;
    Save save;
    bool copied_evidence;  // no second name for the file: its content copied into evidence
  } cases[] = {
      {"renamed over", save_over, false},
      {"written in place", save_in_place, false},
      {"renamed over, evidence copied", save_over, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    w.copy(5, w.orig("a.txt"), O);
    put(w.target("a.txt"), E);
    if (c.copied_evidence) w.ops.fail(FsStep::LinkNew);
    // The save happens directly before the rename, when the evidence and its index line are
    // already written. A check made only at the start of the restore would miss it and replace the
    // newer file.
    save_before(w, FsStep::Replace, "a.txt", c.save);
    auto s = w.restore();
    EXPECT_EQ(counts(s), "restored 0, already-original 0, corrupt 0, missing-orig 0, failed 1");
    ASSERT_EQ(s.lines.size(), 1u);
    EXPECT_EQ(s.lines[0].rfind("seq 5: saved again during the restore (a newer file was saved there meanwhile; it "
                               "stays in place) -- NOT restoring " + w.orig("a.txt"), 0),
              0u)
        << s.lines[0];
    EXPECT_EQ(slurp(w.target("a.txt")), S);
    EXPECT_TRUE(w.no_temp_files());
    // The content E is no longer under the target's name, but it was the save that displaced it
    // and not the restore. The evidence and its index line are therefore taken back, just as after
    // other failures that leave the target in place.
    EXPECT_FALSE(fs::exists(w.evidence / "000005.replaced"));
    EXPECT_EQ(slurp(w.evidence / "replaced.jsonl"), "");
  }

  // A file the tree created is saved over before its name is removed: the save stays.
  {
    World w;
    w.copy(2, w.orig("new.txt"), "");
    put(w.target("new.txt"), "ENC");
    w.created("new.txt");
    // By the time the name is to be removed, the content \"ENC\" is already in evidence. Removing
    // whatever is there at that moment would lose the saved file, of which no copy exists.
    save_before(w, FsStep::Remove, "new.txt", save_over);
    auto s = w.restore();
    EXPECT_EQ(counts(s), "restored 0, already-original 0, corrupt 0, missing-orig 0, failed 1");
    EXPECT_EQ(s.lines, std::vector<std::string>{"seq 2: saved again during the restore (a newer file was saved there "
                                                "meanwhile; it stays in place) -- " +
                                                w.orig("new.txt") + " left in place"});
    EXPECT_EQ(slurp(w.target("new.txt")), S);
    EXPECT_FALSE(fs::exists(w.evidence / "000002.replaced"));
    EXPECT_TRUE(w.no_temp_files());
  }

  // Undo: the file put back by the restore is saved over before the undo's rename.
  World w;
  w.copy(5, w.orig("a.txt"), O);
  put(w.target("a.txt"), E);
  ASSERT_EQ(w.restore().restored, 1u);
  // The restore has finished at this point, so the hook sees only the steps of the undo, whose
  // replace is the one the save comes before.
  save_before(w, FsStep::Replace, "a.txt", save_over);
  auto u = w.undo();
  EXPECT_EQ(counts(u), "undone 0, skipped-changed 0, missing-evidence 0, corrupt 0, failed 1");
  EXPECT_EQ(u.lines, std::vector<std::string>{"seq 5: saved again during the undo (a newer file was saved there "
                                              "meanwhile; it stays in place) -- NOT putting back " +
                                              w.orig("a.txt")});
  EXPECT_EQ(slurp(w.target("a.txt")), S);
  // Unlike after a failed restore, the evidence stays. It was made by the earlier, completed
  // restore and is still the copy of the displaced content that a later undo would need.
  EXPECT_EQ(slurp(w.evidence / "000005.replaced"), E);
  EXPECT_TRUE(w.no_temp_files());
}

// An evidence copy is written under a temporary name first: one cut short, by a failed write or
// by a run that ended half way, never stands in the way of the next restore.
TEST(Restore, AHalfWrittenEvidenceCopyDoesNotBlockTheNextRestore) {
  // Static variables can be used inside the lambdas below without being captured.
  static const std::string O = "original", E = "encrypted content";
  struct Case {
    const char* name;
    std::function<void(World&)> before;  // what the first run meets or leaves
  } cases[] = {
      {"the copy's write fails half way",
       [](World& w) {
         // Two failures are needed to get here: without links the evidence has to be copied, and
         // then the write of that copy's temporary file fails. The write beside the target is not
         // affected by the path condition.
         w.ops.fail(FsStep::LinkNew);
         w.ops.fail(FsStep::WriteTemp, FsErrorKind::Other,
                    [&w](const fs::path& p) { return p == restore_temp_path(w.evidence / "000005.replaced"); });
         auto s = w.restore();
         EXPECT_EQ(s.failed, 1u);
         ASSERT_EQ(s.lines.size(), 1u);
         EXPECT_EQ(s.lines[0], "seq 5: could not move current to evidence (injected failure) -- NOT restoring " +
                                   w.orig("a.txt"));
         EXPECT_EQ(slurp(w.target("a.txt")), E);
         EXPECT_FALSE(fs::exists(w.evidence / "000005.replaced"));
       }},
      {"a run ended while writing the copy",
       [](World& w) {
         fs::create_directories(w.evidence);
         // Only four bytes exist, and under the temporary name. 000005.replaced itself does not
         // exist, so the fragment cannot be mistaken for finished evidence.
         put(restore_temp_path(w.evidence / "000005.replaced"), E.substr(0, 4));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    w.copy(5, w.orig("a.txt"), O);
    put(w.target("a.txt"), E);
    c.before(w);
    w.ops.clear();
    // Clearing removed the failures of the first run, and this one is set again so that the second
    // run also copies and has to use the very temporary name that may still be occupied.
    w.ops.fail(FsStep::LinkNew);  // no second name for a file here: the evidence is a copy
    auto s = w.restore();
    EXPECT_EQ(counts(s), "restored 1, already-original 0, corrupt 0, missing-orig 0, failed 0");
    EXPECT_EQ(slurp(w.target("a.txt")), O);
    EXPECT_EQ(slurp(w.evidence / "000005.replaced"), E);
    // The search includes the evidence folder, so the leftover fragment must be gone as well and
    // not merely avoided.
    EXPECT_TRUE(w.no_temp_files());
  }
}
