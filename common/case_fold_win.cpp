#include "common/case_fold.h"

namespace vl {

// NTFS and the other Windows file systems look names up without regard to case.
bool file_names_fold_case() { return true; }

}  // namespace vl
