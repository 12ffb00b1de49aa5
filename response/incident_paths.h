#pragma once
#include <filesystem>

namespace vl::response {

// ProgramData\Vellacort\incidents. Computing it creates nothing.
std::filesystem::path incidents_dir();
// incidents_dir() \ <id> \ evidence
std::filesystem::path evidence_dir(const std::string& incident_id);

}  // namespace vl::response
