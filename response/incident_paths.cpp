/*
 * Joins an incident's folder paths under the data folder.
 */
#include "response/incident_paths.h"

#include "common/data_dir.h"
#include "common/text.h"

namespace vl::response {

std::filesystem::path incidents_dir() { return vl::vellacort_dir() / "incidents"; }

std::filesystem::path evidence_dir(const std::string& incident_id) {
  // On Windows a plain std::string would be read in the active code page, not as UTF-8.
  return incidents_dir() / vl::path_from_utf8(incident_id) / "evidence";
}

}  // namespace vl::response
