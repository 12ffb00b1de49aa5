#pragma once
// Test helpers: a private data folder (so the port socket is private to the test), the
// stand-in minifilter running in-process on its own thread, and captured output streams.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/vlcflt-sim/sim.h"

namespace vl::port::testing {

// Points ProgramData at a fresh short folder under /tmp and removes it at the end.
class TempData {
 public:
  TempData();
  ~TempData();
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

class SimRun {
 public:
  explicit SimRun(vl::fltsim::SimConfig config, std::vector<std::string> script = {});
  ~SimRun();  // stops the stand-in and waits for it

  // Every JSON line printed so far.
  std::vector<nlohmann::json> lines();
  // Request lines only (those with an "id"), ordered by id.
  std::vector<nlohmann::json> answers();
  // Waits until some line satisfies `pred`; false after the time-out.
  bool wait_for(const std::function<bool(const nlohmann::json&)>& pred,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool wait_event(const std::string& name, std::size_t count = 1,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits until the stand-in has ended by itself; its exit code.
  int join();
  void stop();

 private:
  std::unique_ptr<vl::fltsim::Sim> sim_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<nlohmann::json> lines_;
  int code_ = -1;
  bool done_ = false;
};

// A FILE* whose contents can be read back.
class Capture {
 public:
  Capture();
  ~Capture();
  std::FILE* file() const { return f_; }
  std::string text();

 private:
  char* buf_ = nullptr;
  std::size_t len_ = 0;
  std::FILE* f_ = nullptr;
};

// Writes a file with the given content.
void write_file(const std::filesystem::path& p, const std::string& content);
std::string read_file(const std::filesystem::path& p);

}  // namespace vl::port::testing
