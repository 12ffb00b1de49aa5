/*
 * Lets the scan command run in a temporary folder with its surroundings replaced, so that its
 * output can be compared exactly. The free functions build small program images and move bytes to
 * and from files. The test class writes the engine files and fills the dependencies with a fixed
 * clock, a signer that goes by file name and a transport that records what is posted. A test then
 * puts files under the targets folder, calls run, and reads the outcome from the streams, the
 * recorded bodies and the files at the known paths. A derived class with its own SetUp has to call
 * this one, since the dependencies are filled in there.
 */
#pragma once
// What the scan command's tests share: a data folder, engine files, a folder of tiny programs and
// a scripted transport.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <mutex>

#include "common/hex.h"
#include "common/sha256.h"
#include "common/testing/test_env.h"
#include "common/testing/test_model_text.h"
#include "common/testing/test_temp_dir.h"
#include "common/text.h"
#include "reports/scan/scan_command.h"

namespace vl::reports::testing {

namespace fs = std::filesystem;

// "MZ", e_lfanew = 64, "PE\0\0", then `fill` up to `size` bytes. Mostly zeros scores 0.880797
// (block with t_block 0.85), mostly other bytes 0.119203 (allow with t_allow 0.2).
inline std::string pe_bytes(char fill = '\0', std::size_t size = 1024) {
  // The size must be at least 68, because the header bytes are written at fixed offsets up to
  // there.
  std::string b(size, fill);
  std::fill(b.begin(), b.begin() + 68, '\0');
  b[0] = 'M';
  b[1] = 'Z';
  // The field is four bytes, little-endian; the three above this one stay zero from the fill, so
  // it reads as 64.
  b[60] = 64;
  // The explicit length keeps the two zero bytes. Without it the text would end at "PE" and the
  // replacement would shorten the image by two bytes.
  b.replace(64, 4, std::string("PE\0\0", 4));
  return b;
}

inline std::string hash_of(const std::string& bytes) { return vl::hex_lower(vl::sha256(bytes)); }

// Reads without newline translation. A file that cannot be opened gives an empty string.
inline std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  // The temporary stream is closed at the end of this statement, so the bytes are in the file when
  // the function returns.
  std::ofstream(p, std::ios::binary) << bytes;
}

// A signature check that finds "Contoso Ltd" on files named signed.exe, and nothing elsewhere.
class NamedSigner final : public vl::trust::TrustVerifier {
 public:
  vl::trust::TrustResult verify_file(std::string_view path, vl::trust::NativeFile) const override {
    // The length is checked first because substr throws when its start lies beyond the end. Only
    // the name counts; the file's bytes are not looked at.
    if (path.size() >= 10 && path.substr(path.size() - 10) == "signed.exe")
      return {std::string("Contoso Ltd"), std::string("embedded"), false, vl::trust::TrustStatus::Valid};
    return {};
  }
};

class RecordingHttps final : public vl::net::HttpsTransport {
 public:
  vl::Result<std::string, vl::net::UploadError> get(std::string_view, std::string_view, std::uint64_t) override {
    return vl::Err<vl::net::UploadError>{vl::net::UploadError::Status{404}};
  }
  vl::Result<vl::net::Posted, vl::net::UploadError> post_json(std::string_view, std::string_view,
                                                                     std::string_view body) override {
    // The lock lets posts come from several threads. The tests read the bodies without it, after
    // the run has returned.
    std::lock_guard<std::mutex> lock(mu);
    bodies.push_back(std::string(body));
    return vl::net::Posted{};
  }
  std::mutex mu;
  std::vector<std::string> bodies;
};

// Standard output and error of one command run.
struct Streams {
  std::FILE* out = vl::testing::temp_file();
  std::FILE* err = vl::testing::temp_file();
  // The struct owns both streams, so it must not be copied: each copy would close them again.
  ~Streams() {
    std::fclose(out);
    std::fclose(err);
  }
  static std::string text(std::FILE* f) {
    // Flushing and repositioning are required when a stream changes between writing and reading.
    // Going back to the old position afterwards lets the command continue to append, so the text
    // can be read between runs.
    std::fflush(f);
    const long end = std::ftell(f);
    std::rewind(f);
    std::string s;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    std::fseek(f, end, SEEK_SET);
    return s;
  }
  std::string out_text() { return text(out); }
  std::string err_text() { return text(err); }
};

class ScanCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vl::testing::set_program_data(vl::path_text(root_ / "pd"));
    vl::testing::set_env("COMPUTERNAME", "PC-1");
    write_file(engine_ / "model-v4.txt", vl::testing::model_text());
    write_file(engine_ / "thresholds-v4.json", R"({"t_block": 0.85, "t_allow": 0.2})");
    write_file(engine_ / "disarm_mask-v4.json", "[]");
    deps_.engine_dir = engine_;
    deps_.base_dir = vellacort();
    deps_.https = https_;
    // This moment gives the file names their stamp, 2026-03-01-14-05-09.
    deps_.local_now = [] { return vl::LocalTime{2026, 3, 1, 14, 5, 9, 0, 0}; };
    deps_.now = [] { return std::chrono::steady_clock::time_point(std::chrono::hours(1)); };
    deps_.fixed_drives = [this] { return std::vector<fs::path>{targets_}; };
    // The member is read at the time of the call, so a test can change it after SetUp.
    deps_.report_home = [this](bool) { return report_home_; };
    deps_.lower_priority = [this] { ++lowered_; };
    deps_.classify.verifier = &signer_;
    deps_.out = streams_.out;
    deps_.err = streams_.err;
  }
  // Both settings apply to the whole process and would otherwise carry over into later tests.
  void TearDown() override {
    vl::testing::set_program_data("");
    vl::testing::set_env("COMPUTERNAME", nullptr);
  }
  int run(std::vector<std::string> args) { return cmd_scan(args, deps_); }
  fs::path vellacort() const { return root_ / "pd" / "Vellacort"; }
  fs::path results_file() const { return vellacort() / "scans" / "2026-03-01-14-05-09.jsonl"; }
  fs::path report_file() const { return vellacort() / "reports" / "2026-03-01-14-05-09-scan.pending.json"; }
  fs::path sent_file() const { return vellacort() / "reports" / "2026-03-01-14-05-09-scan.sent.json"; }

  // Members are built in this order: root_ comes first because the two paths below derive from it,
  // and deps_ last because it points at the signer and the streams and must go before them.
  vl::testing::TempDir root_;
  fs::path engine_ = root_ / "engine";
  fs::path targets_ = root_ / "targets";
  std::shared_ptr<RecordingHttps> https_ = std::make_shared<RecordingHttps>();
  NamedSigner signer_;
  bool report_home_ = true;
  int lowered_ = 0;
  Streams streams_;
  ScanCommandDeps deps_;
};

}  // namespace vl::reports::testing
