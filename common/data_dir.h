#pragma once
// Where the product keeps its state.
//
// Windows: the `ProgramData` environment variable, "C:\ProgramData" when it is absent or not
// valid text; the fixed Windows paths ("C:\ProgramData\Vellacort\vlsvc.log", ...) keep their
// value whatever `ProgramData` says. Elsewhere: `ProgramData`, else "/var/lib"; fixed paths map into the same
// folder, so one variable moves every piece of state.
#include <filesystem>
#include <string_view>

namespace vl {

std::filesystem::path program_data_dir();
// program_data_dir() / "Vellacort"
std::filesystem::path vellacort_dir();
// The fixed Windows path "C:\ProgramData\Vellacort\<rel>" ('\' separated relative part).
std::filesystem::path fixed_data_path(std::string_view rel);
// The service log's default: "C:\ProgramData\Vellacort\vlsvc.log" on Windows.
std::filesystem::path default_log_path();

}  // namespace vl
