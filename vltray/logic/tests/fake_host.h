#pragma once
// A scripted ActionHost: readings from tables, answers from queues, and every call it receives
// written to `log` as one line.
#include <algorithm>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/text.h"
#include "vltray/logic/host.h"

namespace vl::tray::testing {

// The time of the tests' readings (seconds since the epoch).
inline constexpr std::uint64_t kNow = 1'000'000;

inline TrayStatus status(TrayState state, std::uint64_t epoch, std::string mode = "armed") {
  return TrayStatus{std::move(mode), epoch, state == TrayState::Protecting, state};
}

// A child program and the UI thread's message queue on a clock of their own: the child ends at
// `ends_at` (never when empty), messages arrive at their times, and each wait moves the clock
// to whichever comes first (or to the end of the wait).
class FakeChild : public WaitPort {
 public:
  struct Message {
    std::uint64_t at = 0;
    bool quit = false;  // asks the program to end
  };
  std::uint64_t now = 0;
  std::optional<std::uint64_t> ends_at;
  std::deque<Message> queue;                // in order of arrival
  std::function<void()> on_message;         // handles one message
  int handled = 0;
  std::uint32_t longest_wait = 0;

  std::uint64_t now_ms() override { return now; }
  Wake wait(std::uint32_t ms) override {
    longest_wait = std::max(longest_wait, ms);
    if (!queue.empty() && queue.front().at <= now) return Wake::Input;
    std::uint64_t until = now + ms;
    std::uint64_t message = queue.empty() ? until + 1 : queue.front().at;
    std::uint64_t end = ends_at.value_or(until + 1);
    now = std::min({until, message, end});
    if (end == now) return Wake::ChildEnded;
    if (message == now) return Wake::Input;
    return Wake::TimedOut;
  }
  bool pump() override {
    while (!queue.empty() && queue.front().at <= now) {
      Message m = queue.front();
      queue.pop_front();
      if (m.quit) return false;
      ++handled;
      if (on_message) on_message();
    }
    return true;
  }
};

class FakeHost : public ActionHost {
 public:
  // Status readings in order; the last one repeats. None at all reads as a missing file.
  std::vector<std::optional<TrayStatus>> readings;
  int reads = 0;
  std::uint64_t now = 1'000'000;
  std::set<std::string> running;
  std::optional<bool> report_home, arm;  // empty: the key is absent
  std::optional<std::filesystem::path> folder = std::filesystem::path("tray");  // the tray's own
  std::optional<std::filesystem::path> install = std::filesystem::path("install");
  std::optional<std::filesystem::path> system = std::filesystem::path("system32");
  std::set<std::filesystem::path> files;
  std::deque<bool> answers;  // to yes/no questions; none left means no
  std::optional<std::string> picked;
  MenuCommand choice = MenuCommand::None;
  std::function<ElevatedRun(std::string_view)> elevated = [](std::string_view) { return ElevatedRun{}; };
  std::optional<std::uint32_t> hidden_code;  // empty: the program could not start
  WaitPort* child = nullptr;                 // when set, the hidden run's wait goes through it
  std::uint32_t hidden_bound_ms = 0;         // the bound the last hidden run was given
  std::function<void()> during_ui;           // runs inside each menu, box, question and dialog

  std::vector<std::string> log;
  std::vector<MenuItem> shown;

  std::optional<TrayStatus> read_status() override {
    ++reads;
    if (readings.empty()) return std::nullopt;
    return readings[std::min<std::size_t>(reads - 1, readings.size() - 1)];
  }
  std::uint64_t now_epoch_secs() override { return now; }
  bool is_service_running(std::string_view s) override { return running.count(std::string(s)) > 0; }
  bool report_home_enabled(bool fallback) override { return report_home.value_or(fallback); }
  bool behavioural_arm_enabled(bool fallback) override { return arm.value_or(fallback); }
  std::optional<std::filesystem::path> program_folder() override { return folder; }
  std::optional<std::filesystem::path> install_folder() override { return install; }
  std::optional<std::filesystem::path> system_folder() override { return system; }
  bool file_exists(const std::filesystem::path& f) override { return files.count(f) > 0; }

  MenuCommand show_menu(const std::vector<MenuItem>& items) override {
    shown = items;
    log.push_back("menu");
    ui();
    return choice;
  }
  void message_box(std::string_view caption, std::string_view text, BoxIcon icon) override {
    static const char* icons[] = {"error", "warning", "information"};
    log.push_back("box " + std::string(caption) + " | " + icons[int(icon)] + " | " + std::string(text));
    ui();
  }
  bool confirm_yes_no(std::string_view text) override {
    log.push_back("ask " + std::string(text));
    ui();
    if (answers.empty()) return false;
    bool yes = answers.front();
    answers.pop_front();
    return yes;
  }
  std::optional<std::string> pick_file() override {
    log.push_back("pick");
    ui();
    return picked;
  }
  void shell_open(const std::filesystem::path& target) override { log.push_back("open " + vl::path_text(target)); }
  ElevatedRun run_elevated(const std::filesystem::path& program, std::string_view parameters) override {
    log.push_back("elevated " + vl::path_text(program) + " " + std::string(parameters));
    return elevated(parameters);
  }
  HiddenRun run_hidden(const std::filesystem::path& program, const std::vector<std::string>& args,
                       std::uint32_t bound_ms) override {
    std::string line = "hidden " + vl::path_text(program);
    for (const auto& a : args) line += " " + a;
    log.push_back(line);
    hidden_bound_ms = bound_ms;
    if (!hidden_code) return HiddenRun{};
    WaitEnd end = child ? wait_for_child(*child, bound_ms) : WaitEnd::ChildEnded;
    return HiddenRun{true, end, end == WaitEnd::ChildEnded ? *hidden_code : kStillActive};
  }
  void start_detached(const std::filesystem::path& program, const std::vector<std::string>& args) override {
    std::string line = "start " + vl::path_text(program);
    for (const auto& a : args) line += " [" + a + "]";
    log.push_back(line);
  }
  void quit() override { log.push_back("quit"); }

 private:
  void ui() {
    if (during_ui) during_ui();
  }
};

}  // namespace vl::tray::testing
