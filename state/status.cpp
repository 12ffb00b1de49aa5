/*
 * Writes the service's state as a small JSON file for another program to read. write_status makes
 * the folder, builds the text with status_text, writes it to a temporary file and renames that
 * over the real one. States pass through state_index, so the word and the protecting flag agree
 * even for a value outside the enum.
 */
#include "state/status.h"

#include <array>
#include <nlohmann/json.hpp>

#include "common/stored_file.h"
#include "common/data_dir.h"

namespace vl::state {
namespace {

// Indexed by the ServiceState value, so the order must match the enum and the last word serves
// values past the end.
constexpr std::array<std::string_view, 4> kStateWords = {"starting", "ok", "restart-required",
                                                         "no-driver"};

std::size_t state_index(ServiceState state) {
  auto v = static_cast<std::size_t>(state);
  return v < kStateWords.size() ? v : kStateWords.size() - 1;
}

}  // namespace

std::string_view state_word(ServiceState state) { return kStateWords[state_index(state)]; }

std::filesystem::path status_path() { return vl::vellacort_dir() / "status.json"; }

std::filesystem::path status_temp_path() {
  std::filesystem::path p = status_path();
  // Swaps the extension ".json" for ".json.tmp", giving status.json.tmp.
  p.replace_extension("json.tmp");
  return p;
}

std::uint64_t epoch_seconds(std::chrono::system_clock::time_point now) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // Times before 1970 give a negative count, which would turn into a huge unsigned number if cast.
  return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

std::string status_text(ServiceState state, std::string_view mode, std::uint64_t updated_epoch) {
  nlohmann::json doc = nlohmann::json::object();
  doc["updated_epoch"] = updated_epoch;
  doc["state"] = std::string(state_word(state));
  // Compares the clamped index: 1 gives true, while 7 is clamped to 3 and gives false.
  doc["protecting"] = state_index(state) == static_cast<std::size_t>(ServiceState::Ok);
  doc["mode"] = std::string(mode);
  // Text that is not UTF-8 is written with replacement characters rather than failing.
  return doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<std::string> write_status(ServiceState state, std::string_view mode) {
  return write_status(state, mode, std::chrono::system_clock::now());
}

std::optional<std::string> write_status(ServiceState state, std::string_view mode,
                                        std::chrono::system_clock::time_point now) {
  const std::filesystem::path file = status_path();
  if (auto e = create_private_folder(file.parent_path(), FolderAccess::users_read)) return e;
  const std::filesystem::path temp = status_temp_path();
  if (auto e = write_whole_file(temp, status_text(state, mode, epoch_seconds(now)))) return e;
  // The rename comes last, so a failed write above never touches the file being read.
  return rename_replacing(temp, file);
}

}  // namespace vl::state
