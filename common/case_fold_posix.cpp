#include "common/case_fold.h"

namespace vl {

// Linux file systems compare names byte for byte: "Report.txt" and "report.txt" are two files.
bool file_names_fold_case() { return false; }

}  // namespace vl
