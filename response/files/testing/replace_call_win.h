#pragma once
// Test seam of the Windows replace step: the call it makes in place of ReplaceFileW, so that a
// test can make it fail after doing what Windows does in that failure (for example the replaced
// file left under the backup name). Set by tests only; null puts ReplaceFileW back.
#include <windows.h>

namespace vl::response::testing {

using ReplaceFileCall = BOOL (*)(LPCWSTR replaced, LPCWSTR replacement, LPCWSTR backup, DWORD flags);
void set_replace_file_call(ReplaceFileCall call);

}  // namespace vl::response::testing
