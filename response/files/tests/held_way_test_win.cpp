// The Windows file steps hold the folders of every path they use for the whole step, so that
// nobody can rename a folder on the way and put a junction in its place; the journal and
// evidence folders they make are private from the moment they exist; the journal copies a file's
// main stream only, and counts what it copies.
#include <gtest/gtest.h>
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/hex.h"
#include "common/sha256.h"
#include "common/stored_file.h"
#include "common/testing/file_text.h"
#include "common/testing/test_temp_dir.h"
#include "common/text.h"
#include "response/files/file_ops.h"
#include "response/files/testing/held_way_win.h"
#include "response/journal/journal.h"
#include "response/restore/records.h"
#include "response/restore/restore.h"

using namespace vl::response;
namespace fs = std::filesystem;

namespace {

using vl::testing::read_text;
void write_bytes(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

bool under_wine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

// What a second thread got when it tried to rename a folder while a step held it.
struct Attempt {
  fs::path folder;
  bool renamed = false;
  DWORD error = 0;
};

// The folders a test tries to move, and what happened; filled by the hook.
std::vector<fs::path> g_watched;
std::vector<Attempt> g_attempts;

// From another thread, as a user would: rename the folder away and, when that worked, put a new
// folder under its name (where Wine cannot make a junction, a folder stands in for it).
Attempt try_to_move(const fs::path& folder) {
  Attempt a{folder};
  std::thread([&] {
    fs::path aside = folder;
    aside += L".moved";
    a.renamed = MoveFileExW(folder.c_str(), aside.c_str(), 0);
    a.error = a.renamed ? 0 : GetLastError();
    if (a.renamed) CreateDirectoryW(folder.c_str(), nullptr);
  }).join();
  return a;
}

void on_held(const fs::path& dir) {
  for (const auto& w : g_watched) {
    const std::wstring d = dir.native(), f = w.native();
    // Only the folders on the way that was just held.
    if (d == f || (d.starts_with(f) && d.size() > f.size() && d[f.size()] == L'\\')) g_attempts.push_back(try_to_move(w));
  }
}

struct Watch {
  explicit Watch(std::vector<fs::path> folders) {
    g_watched = std::move(folders);
    g_attempts.clear();
    vl::response::testing::set_held_way_hook(on_held);
  }
  ~Watch() {
    vl::response::testing::set_held_way_hook(nullptr);
    g_watched.clear();
  }
};

struct StepCase {
  const char* name;
  // Runs the step on files in `docs` (a folder that holds "a.txt"); true when it succeeded.
  std::function<bool(const fs::path& docs, const fs::path& other)> run;
};

const std::vector<StepCase> kSteps = {
    {"read", [](const fs::path& d, const fs::path&) { return bool(system_file_ops().read(d / "a.txt", 100)); }},
    {"write_new", [](const fs::path& d, const fs::path&) { return bool(system_file_ops().write_new(d / "n.txt", "x", true)); }},
    {"write_temp", [](const fs::path& d, const fs::path&) { return bool(system_file_ops().write_temp(d / "a.txt", "x", true)); }},
    {"append", [](const fs::path& d, const fs::path&) { return bool(system_file_ops().append(d / "a.txt", "x", true)); }},
    {"truncate", [](const fs::path& d, const fs::path&) { return bool(system_file_ops().truncate(d / "a.txt", 1)); }},
    {"flush", [](const fs::path& d, const fs::path&) { return bool(system_file_ops().flush(d / "a.txt")); }},
    {"remove", [](const fs::path& d, const fs::path&) { return bool(system_file_ops().remove(d / "a.txt")); }},
    {"list", [](const fs::path& d, const fs::path&) { return bool(system_file_ops().list(d)); }},
    {"sync_dirs", [](const fs::path& d, const fs::path&) { return bool(system_file_ops().sync_dirs({d})[0]); }},
    {"create_dirs", [](const fs::path& d, const fs::path&) {
       return bool(system_file_ops().create_dirs(d / "x" / "y", NewDirs::Private));
     }},
    {"copy_new from", [](const fs::path& d, const fs::path& o) {
       return bool(system_file_ops().copy_new(d / "a.txt", o / "copy", 100, CopySync::Durable));
     }},
    {"copy_new into", [](const fs::path& d, const fs::path& o) {
       write_bytes(o / "src", "y");
       return bool(system_file_ops().copy_new(o / "src", d / "copy", 100, CopySync::Durable));
     }},
    {"link_new into", [](const fs::path& d, const fs::path&) {
       return bool(system_file_ops().link_new(d / "a.txt", d / "second-name.txt", true));
     }},
    {"move_new", [](const fs::path& d, const fs::path& o) {
       write_bytes(o / "t", "z");
       return bool(system_file_ops().move_new(o / "t", d / "moved.txt", true));
     }},
    // Windows opens a read-only file for no writing, so the folder it went to is flushed instead
    // (Wine, which runs the tests as root, opens it all the same).
    {"move_new of a read-only file", [](const fs::path& d, const fs::path& o) {
       write_bytes(o / "r", "z");
       SetFileAttributesW((o / "r").c_str(), FILE_ATTRIBUTE_READONLY);
       auto moved = system_file_ops().move_new(o / "r", d / "moved.txt", true);
       SetFileAttributesW((d / "moved.txt").c_str(), FILE_ATTRIBUTE_NORMAL);
       return bool(moved) && read_text(d / "moved.txt") == "z";
     }},
    {"replace", [](const fs::path& d, const fs::path& o) {
       write_bytes(d / "a.txt.vl-restored", "new");
       return bool(system_file_ops().replace(d / "a.txt.vl-restored", d / "a.txt", o / "000001.backup", true));
     }},
    {"stamp", [](const fs::path& d, const fs::path&) { return bool(system_file_ops().stamp(d / "a.txt")); }},
    {"replace_if_unchanged", [](const fs::path& d, const fs::path& o) {
       write_bytes(d / "a.txt.vl-restored", "new");
       auto was = system_file_ops().stamp(d / "a.txt");
       return was && system_file_ops().replace_if_unchanged(d / "a.txt.vl-restored", d / "a.txt",
                                                            o / "000001.backup", *was, true);
     }},
    {"remove_if_unchanged", [](const fs::path& d, const fs::path&) {
       auto was = system_file_ops().stamp(d / "a.txt");
       return was && system_file_ops().remove_if_unchanged(d / "a.txt", d / "a.txt.aside", *was);
     }},
};

}  // namespace

// Each step, while it holds the folders of its path, keeps every one of them from being renamed
// (a handle with attribute access alone did not: the rename went through); after the step the
// same rename works, so the refusal was the step's doing.
TEST(HeldWay, NoFolderOnAStepsWayCanBeRenamedDuringTheStep) {
  for (const auto& step : kSteps) {
    SCOPED_TRACE(step.name);
    vl::testing::TempDir dir("vl-held");
    const fs::path user = dir / "user", docs = user / "docs", other = dir / "other";
    fs::create_directories(docs);
    fs::create_directories(other);
    write_bytes(docs / "a.txt", "the file");
    {
      Watch watch({user, docs});
      ASSERT_TRUE(step.run(docs, other));
      ASSERT_FALSE(g_attempts.empty());
      for (const auto& a : g_attempts) {
        EXPECT_FALSE(a.renamed) << vl::path_text(a.folder);
        EXPECT_TRUE(a.error == ERROR_SHARING_VIOLATION || a.error == ERROR_ACCESS_DENIED) << a.error;
      }
    }
    EXPECT_FALSE(fs::exists(dir / "user.moved"));
    EXPECT_FALSE(fs::exists(user / "docs.moved"));
    EXPECT_TRUE(fs::exists(docs));
    Attempt after = try_to_move(docs);
    EXPECT_TRUE(after.renamed) << after.error;
  }
}

// A whole restore with another thread trying to move the target's folder away (and put another
// folder in its place) each time the restore holds it: every try is refused, the original is
// back in the target's folder, and nothing was written anywhere else.
TEST(HeldWay, ARestoreWritesOnlyIntoTheTargetsOwnFolder) {
  vl::testing::TempDir dir("vl-held");
  const fs::path docs = dir / "docs", journal = dir / "journal", evidence = dir / "evidence";
  fs::create_directories(docs);
  fs::create_directories(journal);
  const std::string original = "the words the user wrote", encrypted = "\x8f\x11 scrambled";
  const fs::path target = docs / "letter.txt", gone = docs / "gone.txt";
  write_bytes(target, encrypted);
  write_bytes(journal / seq_name(1, ".orig"), original);
  write_bytes(journal / seq_name(2, ".orig"), original);
  write_bytes(journal / "manifest.jsonl",
      format_manifest_line({1, vl::path_text(target), 1, 2, original.size(), vl::hex_lower(vl::sha256(original))}) +
          format_manifest_line({2, vl::path_text(gone), 3, 2, original.size(), vl::hex_lower(vl::sha256(original))}));
  RestoreSummary s;
  {
    Watch watch({docs});
    s = restore_from_journal(journal, evidence, false);
    ASSERT_FALSE(g_attempts.empty());
    for (const auto& a : g_attempts) EXPECT_FALSE(a.renamed) << a.error;
  }
  EXPECT_EQ(format_restore_summary(s), "restored 2, already-original 0, corrupt 0, missing-orig 0, failed 0");
  EXPECT_EQ(read_text(target), original);
  EXPECT_EQ(read_text(gone), original);
  EXPECT_EQ(read_text(evidence / "000001.replaced"), encrypted);
  EXPECT_EQ(vl::testing::names_in(docs), (std::vector<std::string>{"gone.txt", "letter.txt"}));
  EXPECT_EQ(vl::testing::names_in(dir.path()), (std::vector<std::string>{"docs", "evidence", "journal"}));
}

namespace {

// The access list of a folder in the system's string form, and whether any entry in it lets
// everyone, the users or the authenticated users in.
struct Access {
  std::wstring sddl;
  bool open_to_users = false;
};
Access access_of(const fs::path& p) {
  Access out;
  PSECURITY_DESCRIPTOR sd = nullptr;
  PACL dacl = nullptr;
  std::wstring name = p.wstring();
  if (GetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                            &sd) != ERROR_SUCCESS) {
    out.sddl = L"(unreadable)";
    out.open_to_users = true;
    return out;
  }
  LPWSTR text = nullptr;
  if (ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text,
                                                           nullptr)) {
    out.sddl = text;
    LocalFree(text);
  }
  for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
    ACE_HEADER* ace = nullptr;
    if (!GetAce(dacl, i, reinterpret_cast<void**>(&ace)) || ace->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    PSID sid = &reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
    for (auto kind : {WinWorldSid, WinBuiltinUsersSid, WinAuthenticatedUserSid, WinInteractiveSid})
      if (IsWellKnownSid(sid, kind)) out.open_to_users = true;
  }
  LocalFree(sd);
  return out;
}

}  // namespace

// The evidence folder and every folder above it that the restore makes are the system account's
// and the administrators' from their creation, read back right after the restore (before any
// incident record makes the incidents folder private). Wine keeps no access lists: it shows one
// made from the folder's Unix mode, which is enough to see that the users may not read it.
TEST(PrivateFolders, EvidenceFoldersAreClosedToUsersFromTheirCreation) {
  vl::testing::TempDir dir("vl-held");
  const fs::path docs = dir / "docs", journal = dir / "journal";
  fs::create_directories(docs);
  fs::create_directories(journal);
  const fs::path incident = dir / "incidents" / "20261214-150000-r42";
  const fs::path evidence = incident / "evidence" / "42";
  const std::string original = "a private letter";
  write_bytes(docs / "letter.txt", "scrambled");
  write_bytes(journal / seq_name(1, ".orig"), original);
  write_bytes(journal / "manifest.jsonl", format_manifest_line({1, vl::path_text(docs / "letter.txt"), 1, 2, original.size(),
                                                        vl::hex_lower(vl::sha256(original))}));
  ASSERT_EQ(restore_from_journal(journal, evidence, false).restored, 1u);
  ASSERT_EQ(read_text(evidence / "000001.replaced"), "scrambled");
  if (under_wine()) {
    EXPECT_TRUE(access_of(dir.path()).open_to_users) << "the folder they are made in is open to the users";
  }
  for (const fs::path& p : {dir / "incidents", incident, incident / "evidence", evidence}) {
    SCOPED_TRACE(vl::path_text(p));
    const Access a = access_of(p);
    EXPECT_FALSE(a.open_to_users) << vl::path_text(fs::path(a.sddl));
    if (!under_wine()) {
      EXPECT_EQ(a.sddl, vl::kPrivateFolderSddl);
    }
  }
  // A folder the restore puts back for a user is the user's, as the folder above gives.
  EXPECT_TRUE(system_file_ops().create_dirs(docs / "made-again", NewDirs::Inherited));
  EXPECT_NE(access_of(docs / "made-again").sddl, vl::kPrivateFolderSddl);
  if (under_wine()) {
    EXPECT_TRUE(access_of(docs / "made-again").open_to_users);
  }
}

// A file with a named stream far larger than the limit: the journal copies the main stream only,
// and what it copies is what it counts. (Wine keeps no streams: it makes "name:stream" a file of
// its own beside the file, so there the stream is simply not part of the file.)
TEST(JournalStreams, OnlyTheMainStreamIsCopiedAndCounted) {
  vl::testing::TempDir dir("vl-held");
  const fs::path file = dir / "report.docx";
  write_bytes(file, "main stream");
  fs::path stream = file;
  stream += L":hidden";
  {
    HANDLE h = CreateFileW(stream.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    const std::string big(4 << 20, 's');
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(h, big.data(), DWORD(big.size()), &n, nullptr));
    CloseHandle(h);
  }
  JournalConfig config;
  config.root = dir / "journal";
  config.out = nullptr;
  config.limits.max_file_bytes = 1 << 20;
  config.start_time_of = [](std::uint32_t) { return std::optional<std::uint64_t>(7); };
  JournalState state(config);
  ASSERT_EQ(journal_original(state, 42, file, vl::path_text(file), 1, 2, 11), JournalOutcome::Journaled);
  const fs::path copy = config.root / "42" / "000001.orig";
  EXPECT_EQ(read_text(copy), "main stream");
  fs::path copied_stream = copy;
  copied_stream += L":hidden";
  EXPECT_EQ(GetFileAttributesW(copied_stream.c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(state.pid_journal(42)->bytes, 11u);
  EXPECT_NE(read_text(config.root / "42" / "manifest.jsonl").find("\"size\":11,"), std::string::npos);
}

// The evidence folder on another volume than the file (ReplaceFileW's backup cannot be there):
// one rename through the temporary file's handle into the file's held folder does the step.
// Under Wine the drives C: and Z: are two volumes of one Unix file system.
TEST(HeldWay, AReplaceAcrossVolumesRenamesIntoTheHeldFolder) {
  vl::testing::TempDir dir("vl-held");
  const fs::path backups = dir / "evidence";
  fs::create_directories(backups);
  DWORD serial_c = 0, serial_z = 0;
  if (!GetVolumeInformationW(L"C:\\", nullptr, 0, &serial_c, nullptr, nullptr, nullptr, 0) ||
      !GetVolumeInformationW(L"Z:\\", nullptr, 0, &serial_z, nullptr, nullptr, nullptr, 0) || serial_c == serial_z ||
      vl::path_text(dir.path()).rfind("C:", 0) != 0)
    GTEST_SKIP() << "no second volume";
  wchar_t unix_tmp[] = L"Z:\\tmp";
  if (GetFileAttributesW(unix_tmp) == INVALID_FILE_ATTRIBUTES) GTEST_SKIP() << "no Z:\\tmp";
  const fs::path docs = fs::path(unix_tmp) / dir.path().filename();  // removed at the end
  fs::create_directories(docs);
  write_bytes(docs / "a.txt", "old");
  write_bytes(docs / "a.txt.vl-restored", "new");
  {
    Watch watch({docs});
    auto r = system_file_ops().replace(docs / "a.txt.vl-restored", docs / "a.txt", backups / "000001.backup", true);
    ASSERT_TRUE(r) << r.error().text;
    for (const auto& a : g_attempts) EXPECT_FALSE(a.renamed) << a.error;
  }
  EXPECT_EQ(read_text(docs / "a.txt"), "new");
  EXPECT_FALSE(fs::exists(docs / "a.txt.vl-restored"));
  EXPECT_FALSE(fs::exists(backups / "000001.backup"));
  std::error_code ec;
  fs::remove_all(docs, ec);
}
