// Where the data folder and the fixed paths lead on this platform.
#include <gtest/gtest.h>

#include "common/data_dir.h"
#include "common/testing/test_env.h"
#include "common/text.h"

using namespace vl;
using vl::testing::set_program_data;

TEST(DataDir, FollowsProgramData) {
  set_program_data("/tmp/pd");
  EXPECT_EQ(path_text(vellacort_dir()), "/tmp/pd/Vellacort");
  EXPECT_EQ(path_text(default_log_path()), "/tmp/pd/Vellacort/vlsvc.log");
  EXPECT_EQ(path_text(fixed_data_path("reports\\x.json")), "/tmp/pd/Vellacort/reports/x.json");
  set_program_data("");
  EXPECT_EQ(path_text(program_data_dir()), "/var/lib");
}
