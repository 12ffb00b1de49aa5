#include "port/tests/sim_fixture.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>

namespace vl::port::testing {

TempData::TempData() {
  char tmpl[] = "/tmp/vlp-XXXXXX";
  char* d = ::mkdtemp(tmpl);
  dir_ = d ? d : "/tmp";
  ::setenv("ProgramData", dir_.c_str(), 1);
}

TempData::~TempData() {
  // With an error_code a failed removal is reported in ec; a filesystem_error thrown out of a
  // destructor would end the process.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

SimRun::SimRun(vl::fltsim::SimConfig config, std::vector<std::string> script) {
  sim_ = std::make_unique<vl::fltsim::Sim>(std::move(config), [this](const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(nlohmann::json::parse(line));
    cv_.notify_all();
  });
  for (auto& l : script) sim_->add_script_line(std::move(l));
  auto started = sim_->start();
  // Thrown before the thread exists, so no running thread is left behind, although ~SimRun does
  // not run for a half-built object.
  if (!started) throw std::runtime_error(started.error());
  thread_ = std::thread([this] {
    int code = sim_->run();
    std::lock_guard<std::mutex> lock(mutex_);
    code_ = code;
    done_ = true;
    cv_.notify_all();
  });
}

SimRun::~SimRun() {
  // Without the stop, a run that does not end by itself would block the join for good.
  stop();
  if (thread_.joinable()) thread_.join();
}

void SimRun::stop() { sim_->stop(); }

std::vector<nlohmann::json> SimRun::lines() {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

std::vector<nlohmann::json> SimRun::answers() {
  std::vector<nlohmann::json> out;
  // lines() returns a copy, so the filtering and sorting run without the lock.
  for (auto& l : lines())
    if (l.contains("id") && !l.contains("event")) out.push_back(l);
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a["id"].template get<std::uint64_t>() < b["id"].template get<std::uint64_t>(); });
  return out;
}

bool SimRun::wait_for(const std::function<bool(const nlohmann::json&)>& pred,
                      std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] {
    for (const auto& l : lines_)
      if (pred(l)) return true;
    return false;
  });
}

bool SimRun::wait_event(const std::string& name, std::size_t count,
                        std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] {
    std::size_t n = 0;
    for (const auto& l : lines_)
      if (l.value("event", "") == name) ++n;
    return n >= count;
  });
}

int SimRun::join() {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // After 20 s without an end the code below stops the run, and the result is then the exit code
    // of that stopped run.
    cv_.wait_for(lock, std::chrono::seconds(20), [&] { return done_; });
  }
  if (thread_.joinable()) {
    stop();
    thread_.join();
  }
  return code_;
}

Capture::Capture() { f_ = ::open_memstream(&buf_, &len_); }

Capture::~Capture() {
  // Closing comes first because the stream still uses the buffer until then; the buffer itself is
  // the caller's to free.
  if (f_) std::fclose(f_);
  std::free(buf_);
}

std::string Capture::text() {
  // open_memstream brings buf_ and len_ up to date only on a flush or close.
  std::fflush(f_);
  return std::string(buf_ ? buf_ : "", len_);
}

void write_file(const std::filesystem::path& p, const std::string& content) {
  std::ofstream o(p, std::ios::binary);
  o << content;
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream i(p, std::ios::binary);
  std::stringstream s;
  s << i.rdbuf();
  return s.str();
}

}  // namespace vl::port::testing
