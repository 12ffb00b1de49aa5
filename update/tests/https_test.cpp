// The updater and the definitions refresh over real HTTPS: libcurl against the loopback test
// server, installers signed under a test CA and checked by the real signature check, the real
// update task with a recording schtasks.exe on PATH.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/hex.h"
#include "common/sha256.h"
#include "common/testing/file_text.h"
#include "common/testing/test_env.h"
#include "common/testing/test_temp_dir.h"
#include "common/text.h"
#include "engine/definitions/definitions.h"
#include "engine/definitions/tests/signing.h"
#include "tools/https-test-server/server.h"
#include "update/apply.h"
#include "update/launch.h"
#include "update/refresh.h"
#include "update/tests/schtasks_stub.h"
#include "update/tests/apply_run.h"
#include "update/tests/test_ca.h"

namespace vl::update {
namespace {

namespace fs = std::filesystem;
using vl::https_server::HttpReply;

// Runs check_update and refresh_definitions end to end against a loopback HTTPS server and checks
// what they print, what they leave on disk and what they ask of schtasks.exe. An updater test
// scripts a manifest and an installer with offer, calls check_update, then reads the updates
// folder, the server's request list and the stub's record. The refresh tests serve definitions
// envelopes instead and compare the stored file and the live set with their state before the call.
// Loopback has to be built before an environment can use its transport, and the fixture's members
// share one temporary folder.
const std::string kRefused =
    "no update applied: REFUSED: downloaded installer is not Authenticode-signed by Quorvane -- discarded\n";

// The loopback server with a CA of its own, and the system transport pointed at it.
struct Loopback {
  // The CA file must be on disk before the transport is made, because the transport is given only
  // its path. The port is read from the server, which is already constructed when this body runs.
  explicit Loopback(const fs::path& dir) : server(pki) {
    pki.write_ca(dir / "server-ca.pem");
    https = net::make_system_https({server.port(), path_text(dir / "server-ca.pem")});
  }
  // Gives one "METHOD path" string per request, in the server's order, so a test that compares the
  // whole list also catches a repeated or extra request.
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.method + " " + r.path);
    return out;
  }
  // Members are built in declaration order, and the server takes pki in its constructor, so pki
  // has to stay above it. The transport is declared last and so is destroyed first, while the
  // server still exists.
  vl::https_server::TestPki pki;
  vl::https_server::HttpsTestServer server;
  std::unique_ptr<net::HttpsTransport> https;
};

class UpdateOverHttps : public ::testing::Test {
 protected:
  // A skip returns from here at once, leaving ca_ and schtasks_ null; gtest then leaves out the
  // test body but still calls TearDown.
  void SetUp() override {
    if (!vl::trust::testing::have_osslsigncode()) GTEST_SKIP() << "osslsigncode is not installed";
    ca_ = std::make_unique<testing::TestCa>(dir_.path());
    schtasks_ = std::make_unique<testing::SchtasksStub>(dir_.path());
    env_.src = UpdateSource{net_.https.get(), "127.0.0.1", "/beta/latest.json"};
    env_.verifier = ca_->verifier.get();
    // The folder is only named here, not created. Tests rely on this to check that it stays
    // absent, or to put a link in its place first.
    env_.dir = dir_ / "pd" / "Vellacort" / "updates";
    // The real launcher is used, so its schtasks.exe runs reach the stub that was put first on
    // PATH above.
    env_.launch = launch_installer_task;
  }
  // Puts PATH and FAIL_ON back, since the environment is shared by the whole test process. After a
  // skipped SetUp the pointer is null and the reset does nothing.
  void TearDown() override { schtasks_.reset(); }

  // Returns the bytes of the signed file rather than its path, because offer hashes and serves
  // them and tests compare them with what was saved.
  std::string signed_by(const std::string& name, long serial) {
    return vl::testing::read_text(ca_->signed_by(name, serial));
  }
  // An empty sha means the true hash of the bytes, in upper-case hex; a test passes its own value
  // to force a mismatch. The file name goes both into the manifest and into the scripted download
  // path, so "Setup.exe" is served at /beta/Setup.exe.
  void offer(const std::string& file, const std::string& bytes, std::string sha = "") {
    if (sha.empty()) sha = hex_upper(sha256(bytes));
    nlohmann::json m{{"version", "1.0.0"}, {"file", file}, {"sha256", sha}};
    net_.server.script("GET", "/beta/latest.json", {HttpReply{200, m.dump()}});
    net_.server.script("GET", "/beta/" + file, {HttpReply{200, bytes}});
  }
  std::pair<int, std::string> check_update() { return testing::run_check_update(env_); }
  std::vector<std::string> files() const { return testing::file_names(env_.dir); }

  vl::testing::TempDir dir_;
  // Needs dir_ to be constructed already, as the CA file is written into it.
  Loopback net_{dir_.path()};
  std::unique_ptr<testing::TestCa> ca_;
  std::unique_ptr<testing::SchtasksStub> schtasks_;
  ApplyEnv env_;
};

TEST_F(UpdateOverHttps, HashMismatchLeavesNothing) {
  // Sixty-four hex digits are the right length for a SHA-256, so the value is well formed and only
  // the comparison can fail.
  offer("Setup.exe", signed_by("Quorvane Test Signer", 10), std::string(64, 'a'));
  auto [code, out] = check_update();
  EXPECT_EQ(code, 1);
  EXPECT_NE(out.find("no update applied: installer sha256 mismatch (manifest " + std::string(64, 'a') + ", got "),
            std::string::npos)
      << out;
  // The installer was downloaded, yet not even the folder exists: the hash is compared before
  // anything is written.
  EXPECT_FALSE(fs::exists(env_.dir));
  EXPECT_EQ(schtasks_->record(), "");
  EXPECT_EQ(net_.paths(), (std::vector<std::string>{"GET /beta/latest.json", "GET /beta/Setup.exe"}));
  for (const auto& r : net_.server.requests()) EXPECT_EQ(r.header("User-Agent"), "vlupdate");
}

TEST_F(UpdateOverHttps, RefusedSignerDeletesTheInstaller) {
  // The hash is right and the certificate comes from the same test CA as in the accepted case,
  // which leaves the signer's name as the only reason to refuse.
  offer("Setup.exe", signed_by("Somebody Else", 11));
  auto [code, out] = check_update();
  EXPECT_EQ(code, 1);
  EXPECT_EQ(out, "update: 0.2.5 -> 1.0.0 available; downloading\n" + kRefused);
  EXPECT_EQ(files(), std::vector<std::string>{});
  EXPECT_EQ(schtasks_->record(), "");
}

TEST_F(UpdateOverHttps, AcceptedWritesTheScriptAndTaskAndRunsSchtasks) {
  const std::string maker = signed_by("Quorvane Test Signer", 10);
  // The odd case of the extension is deliberate: it must still select the msiexec script, and it
  // is kept in the saved name. The rest of that name comes from the version, not from the name
  // offered.
  offer("Vellacort.MsI", maker);
  auto [code, out] = check_update();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(out,
            "update: 0.2.5 -> 1.0.0 available; downloading\n"
            "update: verified 1.0.0 (signed by Quorvane); launching silent install\n"
            "a newer verified build was launched\n");
  // The expected names are in byte order: capital V comes before small a, and '-' before '.'.
  EXPECT_EQ(files(), (std::vector<std::string>{"Vellacort-Setup-1.0.0.MsI", "apply-update-task.xml",
                                               "apply-update.cmd"}));
  const std::string installer = path_text(env_.dir / "Vellacort-Setup-1.0.0.MsI");
  const std::string script = path_text(env_.dir / "apply-update.cmd");
  const std::string task = path_text(env_.dir / "apply-update-task.xml");
  EXPECT_EQ(vl::testing::read_text(installer), maker);
  EXPECT_EQ(vl::testing::read_text(script), update_script(installer, path_text(env_.dir / "apply-update.log")));
  EXPECT_NE(vl::testing::read_text(script).find("msiexec.exe /i \"" + installer + "\" /qn /norestart /l*v \""),
            std::string::npos);
  EXPECT_EQ(vl::testing::read_text(task), task_xml_file(script));
  // The order matters: the task of that name is deleted, created from the XML file, and only then
  // run.
  EXPECT_EQ(schtasks_->record(),
            "[/Delete][/TN][Vellacort update][/F]\n"
            "[/Create][/TN][Vellacort update][/XML][" + task + "][/F]\n"
            "[/Run][/TN][Vellacort update]\n");
  struct stat st {};
  ASSERT_EQ(::stat(env_.dir.c_str(), &st), 0);
  // The mask drops the file type but keeps the set-id and sticky bits, so the folder must have
  // read, write and search for its owner and nothing else.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(UpdateOverHttps, LinksPlantedUnderTheFileNamesAreReplacedNotWrittenThrough) {
  const std::string maker = signed_by("Quorvane Test Signer", 10);
  // The offered name has no extension, and the installer is then saved with .exe, as the first
  // entry of names expects.
  offer("Setup", maker);
  fs::create_directories(env_.dir);
  const fs::path outside = dir_ / "outside";
  fs::create_directories(outside);
  const char* names[] = {"Vellacort-Setup-1.0.0.exe", "apply-update.cmd", "apply-update-task.xml"};
  for (const char* name : names) {
    dir_.write(std::string("outside/") + name, "untouched");
    // Each link sits where the updater will write one of its own files; writing through it would
    // change the "untouched" text outside.
    fs::create_symlink(outside / name, env_.dir / name);
  }
  auto [code, out] = check_update();
  EXPECT_EQ(code, 0) << out;
  for (const char* name : names) {
    EXPECT_EQ(vl::testing::read_text(outside / name), "untouched") << name;
    // symlink_status looks at the entry itself. Plain status would follow a leftover link and
    // report a regular file even though nothing had been replaced.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(env_.dir / name))) << name;
  }
  EXPECT_EQ(vl::testing::read_text(env_.dir / names[0]), maker);
}

TEST_F(UpdateOverHttps, LinkedUpdatesFolderIsSetAsideAndNothingWrittenThroughIt) {
  const std::string maker = signed_by("Quorvane Test Signer", 10);
  offer("Setup", maker);
  const fs::path elsewhere = dir_ / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directories(env_.dir.parent_path());
  // Only the parent is created beforehand, because the link cannot be made where a folder already
  // exists.
  fs::create_directory_symlink(elsewhere, env_.dir);
  auto [code, out] = check_update();
  EXPECT_EQ(code, 0) << out;
  EXPECT_TRUE(fs::is_empty(elsewhere));
  // The update succeeds, so a real folder must have taken the link's place; the installer is then
  // read from it.
  EXPECT_FALSE(fs::is_symlink(env_.dir));
  EXPECT_EQ(vl::testing::read_text(env_.dir / "Vellacort-Setup-1.0.0.exe"), maker);
}

TEST_F(UpdateOverHttps, RefusedSignerLeavesALinkTargetUntouched) {
  offer("Setup.exe", signed_by("Somebody Else", 11));
  fs::create_directories(env_.dir);
  const fs::path victim = dir_.write("victim.exe", "untouched");
  // The link has the installer's final name, so neither the write nor the discard after the
  // refusal may reach the victim file.
  fs::create_symlink(victim, env_.dir / "Vellacort-Setup-1.0.0.exe");
  auto [code, out] = check_update();
  EXPECT_EQ(code, 1);
  EXPECT_TRUE(out.ends_with(kRefused)) << out;
  EXPECT_EQ(vl::testing::read_text(victim), "untouched");
  // The link itself is gone as well, not just the downloaded installer.
  EXPECT_EQ(files(), std::vector<std::string>{});
}

// Two allow hashes and one block hash, all different; the "(2 allow, 1 block)" line expected
// further down comes from these.
std::string definitions_payload(std::uint64_t version) {
  using definitions::testing::hash_text;
  nlohmann::json doc{{"version", version}, {"allow", {hash_text(1), hash_text(2)}}, {"block", {hash_text(3)}}};
  return doc.dump();
}
std::string definitions(std::uint64_t version) { return definitions::testing::envelope_for(definitions_payload(version)); }
// Version 5's payload under the signature of version 4's.
std::string badly_signed() {
  using namespace definitions::testing;
  // The signature is genuine but covers other bytes. Both payloads are well formed and version 5
  // is newer than the live 2, so only checking the signature against this payload can reject it.
  return nlohmann::json{{"format", 1},
                        {"payload_b64", base64_encode(definitions_payload(5))},
                        {"sig_b64", base64_encode(sign(definitions_payload(4)))}}
      .dump();
}

TEST(RefreshOverHttps, FailuresLeaveStoreAndLiveUntouched) {
  vl::testing::TempDir dir;
  const std::string stored_before = definitions(2);
  // Nothing listens on this port, so the connection itself fails and no HTTP status is ever
  // received.
  auto refused = net::make_system_https({vl::testing::closed_loopback_port(), ""});
  struct Case {
    const char* name;
    HttpReply reply;
    bool refused_connection;
    // When empty, the test checks only that the refresh failed, not the text of the error.
    std::string error;
  } cases[] = {
      {"404", HttpReply{404, "not here"}, false, "fetch: Status(404)"},
      {"over the cap", HttpReply{200, std::string(kDefinitionsCap + 1, '{')}, false, "fetch: Status(0)"},
      {"refused connection", HttpReply{200, definitions(5)}, true, "fetch: Win(\"WinHttpSendRequest\", 12029)"},
      {"bad signature", HttpReply{200, badly_signed()}, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Written again for every case, so each one starts from the same version 2 file.
    const fs::path stored = dir.write("definitions.dat", stored_before);
    // Starts at version 2 with no entries. Any swap would show up as a higher version or as a
    // non-zero allow count.
    definitions::LiveDefinitions live(2, {}, {});
    Loopback net(dir.path());
    net.server.script("GET", "/beta/definitions.json", {c.reply});
    RefreshEnv env;
    env.https = c.refused_connection ? refused.get() : net.https.get();
    env.host = "127.0.0.1";
    env.key_hex = definitions::testing::test_public_key_hex();
    env.stored = stored;
    env.stored_tmp = dir / "definitions.dat.tmp";
    auto r = refresh_definitions(live, env);
    ASSERT_FALSE(r);
    if (!c.error.empty()) {
      EXPECT_EQ(r.error(), c.error);
    }
    EXPECT_EQ(vl::testing::read_text(stored), stored_before);
    EXPECT_EQ(live.version(), 2u);
    EXPECT_EQ(live.counts().allow, 0u);
  }
}

TEST(RefreshOverHttps, NewerDefinitionsAreStoredByteForByte) {
  vl::testing::TempDir dir;
  Loopback net(dir.path());
  const std::string body = definitions(3);
  net.server.script("GET", "/beta/definitions.json", {HttpReply{200, body}});
  definitions::LiveDefinitions live(2, {}, {});
  std::FILE* out = vl::testing::temp_file();
  // The values are matched to the fields of RefreshEnv by position, so a change to that struct's
  // field order must be followed here.
  RefreshEnv env{net.https.get(), "127.0.0.1", definitions::testing::test_public_key_hex(), dir / "definitions.dat",
                 dir / "definitions.dat.tmp", out};
  auto r = refresh_definitions(live, env);
  ASSERT_TRUE(r) << r.error();
  // True means a newer set was applied; an offer that is not newer also succeeds but gives false.
  EXPECT_TRUE(*r);
  // The file holds the whole envelope as received, signature included, not just the payload inside
  // it.
  EXPECT_EQ(vl::testing::read_text(dir / "definitions.dat"), body);
  EXPECT_EQ(live.counts().version, 3u);
  EXPECT_EQ(vl::testing::file_text(out),
            "definitions: UPDATED to v3 (2 allow, 1 block) -- applied live, no restart\n");
  std::fclose(out);
  EXPECT_EQ(net.paths(), std::vector<std::string>{"GET /beta/definitions.json"});
}

}  // namespace
}  // namespace vl::update
