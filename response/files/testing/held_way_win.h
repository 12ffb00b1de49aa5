#pragma once
// Test seam of the Windows file steps: a call made each time a step has opened and checked the
// folders of a path, before it uses them, with that folder path. A test uses it to try to move
// those folders at exactly that moment. Set by tests only; null removes it.
#include <filesystem>

namespace vl::response::testing {

using HeldWayHook = void (*)(const std::filesystem::path& dir);
void set_held_way_hook(HeldWayHook hook);

}  // namespace vl::response::testing
