// Where the data folder and the fixed paths lead on this platform.
#include <gtest/gtest.h>

#include "common/data_dir.h"
#include "common/testing/test_env.h"
#include "common/text.h"

using namespace vl;
using vl::testing::set_program_data;

TEST(DataDir, FollowsProgramData) {
  set_program_data("D:\\pd");
  EXPECT_EQ(path_text(vellacort_dir()), "D:\\pd\\Vellacort");
  EXPECT_EQ(path_text(default_log_path()), "C:\\ProgramData\\Vellacort\\vlsvc.log");
  set_program_data("");
  EXPECT_EQ(path_text(program_data_dir()), "C:\\ProgramData");
}
