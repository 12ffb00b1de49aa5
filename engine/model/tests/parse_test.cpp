// Loading model text: lines, header keys, tree blocks, every error message, files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/model/tests/model_text.h"
#include "engine/model/lgbm.h"

namespace {

using vl::model::testing::kHeader;
using vl::model::testing::tree3;

std::string load_error(const std::string& text) {
  auto r = vl::model::lgbm_parse(text);
  if (r) return "<loaded>";
  EXPECT_EQ(r.error().kind(), vl::model::LgbmError::Kind::Format);
  return r.error().text();
}

std::vector<std::string> all_lines(std::string_view text) {
  vl::model::LgbmLineSource src(text);
  std::vector<std::string> out;
  std::string_view l;
  while (src.next(l)) out.emplace_back(l);
  return out;
}

TEST(LgbmParse, LineSplitting) {
  using V = std::vector<std::string>;
  EXPECT_EQ(all_lines(""), V{});
  EXPECT_EQ(all_lines("\n"), V{""});
  EXPECT_EQ(all_lines("a"), V{"a"});
  EXPECT_EQ(all_lines("a\n"), V{"a"});
  EXPECT_EQ(all_lines("a\n\n"), (V{"a", ""}));
  EXPECT_EQ(all_lines("a\r\nb\r\n"), (V{"a", "b"}));
  EXPECT_EQ(all_lines("a\r\r\nb\rc\r"), (V{"a\r", "b\rc\r"}));
  EXPECT_EQ(all_lines(" a \n\tb"), (V{" a ", "\tb"}));
}

struct ErrorCase {
  const char* what;
  std::string text;
  std::string message;
};

// Every message, in the order of the checks.
TEST(LgbmParse, ErrorMessages) {
  const std::string hdr = "max_feature_idx=3\nobjective=binary sigmoid:1\n";
  auto tree = [](const std::string& body) { return "Tree=7\n" + body + "\n"; };
  const std::string good_nodes =
      "split_feature=0 1\nthreshold=0.5 1.5\ndecision_type=0 0\nleft_child=1 -2\nright_child=-1 -3\n";
  const ErrorCase cases[] = {
      {"objective", "objective=regression\n" + tree3(), "unsupported objective 'regression' (only binary)"},
      {"objective blank", "objective= binary\n" + tree3(), "unsupported objective ' binary' (only binary)"},
      {"objective short", "objective=bin\n", "unsupported objective 'bin' (only binary)"},
      {"sigmoid empty", "objective=binary sigmoid:\n", "bad sigmoid: cannot parse float from empty string"},
      {"sigmoid bad", "objective=binary sigmoid:1 x\n", "bad sigmoid: invalid float literal"},
      {"sigmoid twice", "objective=binary sigmoid:sigmoid:2\n", "bad sigmoid: cannot parse float from empty string"},
      {"max_feature_idx", "max_feature_idx=-1\n", "bad max_feature_idx: invalid digit found in string"},
      {"max_feature_idx empty", "max_feature_idx= \n", "bad max_feature_idx: cannot parse integer from empty string"},
      {"max_feature_idx big", "max_feature_idx=18446744073709551616\n",
       "bad max_feature_idx: number too large to fit in target type"},
      {"max_feature_idx count", "max_feature_idx=18446744073709551615\n",
       "bad max_feature_idx: number too large to fit in target type"},
      {"num_class 2", "num_class=2\n", "only num_class=1 supported"},
      {"num_class 01", "num_class=01\n", "only num_class=1 supported"},
      {"num_class empty", "num_class=\n", "only num_class=1 supported"},
      // A random forest's score is the mean of its trees, not their sum: refused, not misread.
      {"average_output", hdr + "average_output\n" + tree3(), "average_output models unsupported"},
      {"average_output first", "average_output\r\nmax_feature_idx=3\r\nobjective=binary\r\n" + tree3(), "average_output models unsupported"},
      {"average_output with value", hdr + "average_output=1\n" + tree3(), "average_output models unsupported"},
      {"num_cat", hdr + tree("num_cat=1\nnum_leaves=x\n"), "tree 7: categorical splits unsupported"},
      {"num_leaves", hdr + tree("num_leaves=x\nnum_cat=0\n"), "tree 7 num_leaves: invalid digit found in string"},
      {"num_leaves empty", hdr + tree("num_leaves= \n"), "tree 7 num_leaves: cannot parse integer from empty string"},
      {"split_feature", hdr + tree("split_feature=0 -1\n"), "tree 7 split_feature: invalid digit found in string"},
      {"threshold", hdr + tree("threshold=0.5 x\n"), "tree 7 threshold: invalid float literal"},
      {"decision_type", hdr + tree("decision_type=0 256\n"),
       "tree 7 decision_type: number too large to fit in target type"},
      {"left_child", hdr + tree("left_child=1 2147483648\n"), "tree 7 left_child: number too large to fit in target type"},
      {"right_child", hdr + tree("right_child=-2147483649\n"),
       "tree 7 right_child: number too small to fit in target type"},
      {"leaf_value", hdr + tree("leaf_value=1,2\n"), "tree 7 leaf_value: invalid float literal"},
      {"leaf count", hdr + tree("num_leaves=3\nleaf_value=1 2\n" + good_nodes), "tree 7: leaf_value count 2 != num_leaves 3"},
      {"no leaves", hdr + tree("num_leaves=0\n"), "tree 7: leaf_value count 0 != num_leaves 0"},
      {"no num_leaves", hdr + tree("leaf_value=1\n"), "tree 7: leaf_value count 1 != num_leaves 0"},
      {"split count", hdr + tree("num_leaves=3\nleaf_value=1 2 3\nsplit_feature=0\n"), "tree 7: split_feature count 1 != 2"},
      {"threshold count", hdr + tree("num_leaves=3\nleaf_value=1 2 3\nsplit_feature=0 1\n"), "tree 7: threshold count 0 != 2"},
      {"decision count", hdr + tree("num_leaves=2\nleaf_value=1 2\nsplit_feature=0\nthreshold=1\ndecision_type=\n"),
       "tree 7: decision_type count 0 != 1"},
      {"left count", hdr + tree("num_leaves=2\nleaf_value=1 2\nsplit_feature=0\nthreshold=1\ndecision_type=0\nleft_child=-1 -2\n"),
       "tree 7: left_child count 2 != 1"},
      {"right count",
       hdr + tree("num_leaves=2\nleaf_value=1 2\nsplit_feature=0\nthreshold=1\ndecision_type=0\nleft_child=-1\n"),
       "tree 7: right_child count 0 != 1"},
      {"single leaf with nodes", hdr + tree("num_leaves=1\nleaf_value=1\nsplit_feature=0\n"),
       "tree 7: split_feature count 1 != 0"},
      {"categorical", hdr + tree("num_leaves=3\nleaf_value=1 2 3\n" + good_nodes + "decision_type=0 1\n"),
       "tree 7 node 1: categorical decision unsupported"},
      {"categorical first", hdr + tree("num_leaves=3\nleaf_value=1 2 3\n" + good_nodes + "decision_type=3 1\n"),
       "tree 7 node 0: categorical decision unsupported"},
      {"left child", hdr + tree("num_leaves=3\nleaf_value=1 2 3\n" + good_nodes + "left_child=2 -2\n"),
       "tree 7: child index 2 out of range"},
      {"right child", hdr + tree("num_leaves=3\nleaf_value=1 2 3\n" + good_nodes + "right_child=-4 -3\n"),
       "tree 7: child index -4 out of range"},
      {"left before right", hdr + tree("num_leaves=3\nleaf_value=1 2 3\n" + good_nodes + "left_child=1 -5\nright_child=-4 -3\n"),
       "tree 7: child index -5 out of range"},
      {"self loop", hdr + tree("num_leaves=3\nleaf_value=1 2 3\n" + good_nodes + "left_child=0 -2\n"),
       "tree 7: child links loop back to node 0"},
      {"loop", hdr + tree("num_leaves=4\nleaf_value=1 2 3 4\nsplit_feature=0 1 2\nthreshold=0 0 0\ndecision_type=0 0 0\n"
                          "left_child=2 -1 1\nright_child=-2 2 -3\n"),
       "tree 7: child links loop back to node 2"},
      {"no trees", "", "no trees found"},
      {"no trees, keys only", "objective=binary\nmax_feature_idx=3\nend of trees\n", "no trees found"},
      {"missing objective", "max_feature_idx=3\n" + tree3(), "missing objective"},
      {"missing both", tree3(), "missing objective"},
      {"missing max_feature_idx", "objective=binary\n" + tree3(), "missing max_feature_idx"},
      {"split beyond max_feature_idx", "max_feature_idx=0\nobjective=binary\n" + tree3("4"),
       "tree 4 node 1: split feature 1 beyond max_feature_idx 0"},
      // Order: a tree error comes before the missing header keys, the split check last.
      {"tree error first", tree("num_leaves=0\n"), "tree 7: leaf_value count 0 != num_leaves 0"},
      {"split check last", "max_feature_idx=0\nobjective=binary\n" + tree3("1") + tree("num_cat=2\n"),
       "tree 7: categorical splits unsupported"},
      {"split check after missing objective", "max_feature_idx=0\n" + tree3("1"), "missing objective"},
  };
  for (const auto& c : cases) EXPECT_EQ(load_error(c.text), "model format: " + c.message) << c.what;
}

TEST(LgbmParse, RealisticModelLoads) {
  const std::string text = std::string(kHeader) + tree3("0") + tree3("1", "-1 2 3.5") +
                           "end of trees\n\nfeature_importances:\na=2\n\nparameters:\n[boosting: gbdt]\n"
                           "Tree=broken\nnum_leaves=9\n\nend of parameters\n";
  auto m = vl::model::lgbm_parse(text);
  ASSERT_TRUE(m.ok()) << m.error().text();
  EXPECT_EQ(m->trees().size(), 2u);
  EXPECT_EQ(m->sigmoid(), 1.0);
  EXPECT_EQ(m->num_features(), 4u);
  const vl::model::LgbmTree t = m->trees()[1];
  EXPECT_EQ(t.split_feature, (std::vector<std::uint32_t>{0, 1}));
  EXPECT_EQ(t.threshold, (std::vector<double>{0.5, 1.5}));
  EXPECT_EQ(t.decision_type, (std::vector<std::uint8_t>{2, 2}));
  EXPECT_EQ(t.left_child, (std::vector<std::int32_t>{1, -2}));
  EXPECT_EQ(t.right_child, (std::vector<std::int32_t>{-1, -3}));
  EXPECT_EQ(t.leaf_value, (std::vector<double>{-1, 2, 3.5}));
}

TEST(LgbmParse, HeaderKeys) {
  auto sig = [](const std::string& obj) {
    auto m = vl::model::lgbm_parse("max_feature_idx=3\n" + obj + "\n" + tree3());
    EXPECT_TRUE(m.ok()) << obj;
    return m ? m->sigmoid() : -1.0;
  };
  EXPECT_EQ(sig("objective=binary"), 1.0);
  EXPECT_EQ(sig("objective=binary sigmoid:1"), 1.0);
  EXPECT_EQ(sig("objective=binary sigmoid:\xe3\x80\x80 2.5 "), 2.5);
  EXPECT_EQ(sig("objective=binary sigmoid:0.5sigmoid:7"), 0.5);
  EXPECT_EQ(sig("objective=binarysigmoid:3"), 3.0);
  EXPECT_EQ(sig("objective=binary_logloss"), 1.0);
  EXPECT_EQ(sig("objective=binary sigmoid:2\nobjective=binary"), 1.0);  // the later line wins
  EXPECT_EQ(sig("objective=binary\nobjective=binary sigmoid:4"), 4.0);
  // num_class: optional, 1 with blanks accepted.
  EXPECT_TRUE(vl::model::lgbm_parse("num_class= 1\t\nmax_feature_idx=3\nobjective=binary\n" + tree3()).ok());
  // Keys match at the first character, case-sensitively.
  EXPECT_EQ(load_error(" objective=binary\nmax_feature_idx=3\n" + tree3()), "model format: missing objective");
  EXPECT_EQ(load_error("Objective=binary\nmax_feature_idx=3\n" + tree3()), "model format: missing objective");
  // The last max_feature_idx wins; trimmed.
  auto m = vl::model::lgbm_parse("max_feature_idx=3\nmax_feature_idx= 2380 \nobjective=binary\n" + tree3());
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->num_features(), 2381u);
  // Header keys after the first tree are ignored.
  EXPECT_EQ(load_error("objective=binary\n" + tree3() + "max_feature_idx=3\n"), "model format: missing max_feature_idx");
  EXPECT_EQ(load_error("max_feature_idx=3\n" + tree3() + "objective=binary\n"), "model format: missing objective");
  EXPECT_TRUE(vl::model::lgbm_parse(std::string(kHeader) + tree3() + "objective=regression\nnum_class=3\n").ok());
  // Only the header says how trees combine; the word inside a tree block or after the trees is
  // not a header key.
  EXPECT_TRUE(vl::model::lgbm_parse(std::string(kHeader) + tree3() + "average_output\n").ok());
  EXPECT_TRUE(vl::model::lgbm_parse(std::string(kHeader) + "average_outputs\n" + tree3()).ok());
  // "end of trees" in the header is skipped.
  EXPECT_TRUE(vl::model::lgbm_parse("end of trees\n" + std::string(kHeader) + tree3()).ok());
}

TEST(LgbmParse, TreeBlocks) {
  // Without an empty line between them two trees are one block: later keys replace earlier ones.
  const std::string merged = std::string(kHeader) + "Tree=0\nnum_leaves=1\nleaf_value=1\nTree=1\nleaf_value=5\n\n";
  auto m = vl::model::lgbm_parse(merged);
  ASSERT_TRUE(m.ok()) << m.error().text();
  ASSERT_EQ(m->trees().size(), 1u);
  EXPECT_EQ(m->trees()[0].leaf_value, std::vector<double>{5});

  // A line of white space does not end a block; the end of the text does.
  m = vl::model::lgbm_parse(std::string(kHeader) + "Tree=0\nnum_leaves=1\n \nleaf_value=3");
  ASSERT_TRUE(m.ok()) << m.error().text();
  EXPECT_EQ(m->trees()[0].leaf_value, std::vector<double>{3});

  // Single leaf: the other keys absent or empty.
  m = vl::model::lgbm_parse(std::string(kHeader) +
                     "Tree=0\nnum_leaves=1\nleaf_value=-2\n\nTree=1\nnum_leaves=1\nsplit_feature=\nthreshold= \n"
                     "decision_type=\nleft_child=\nright_child=\nleaf_value=4\n");
  ASSERT_TRUE(m.ok()) << m.error().text();
  EXPECT_EQ(m->trees().size(), 2u);

  // In the tree phase short lines and unknown lines are skipped, "end of trees" ends the reading.
  m = vl::model::lgbm_parse(std::string(kHeader) + tree3("0") + "x\nTre\nsomething else\n" + tree3("1") +
                     "end of trees\n" + tree3("2"));
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->trees().size(), 2u);
  // "end of trees" must be the whole line.
  m = vl::model::lgbm_parse(std::string(kHeader) + tree3("0") + "end of trees \n" + tree3("1"));
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->trees().size(), 2u);

  // Labels: every leading "Tree=" removed; a carriage return before the line feed is not part of it.
  EXPECT_EQ(load_error(std::string(kHeader) + "Tree=Tree=9\nnum_leaves=0\n"),
            "model format: tree 9: leaf_value count 0 != num_leaves 0");
  EXPECT_EQ(load_error(std::string("max_feature_idx=3\r\nobjective=binary\r\nTree=1\r\nnum_leaves=0\r\n")),
            "model format: tree 1: leaf_value count 0 != num_leaves 0");
  // A CRLF model loads like its LF form.
  std::string crlf;
  for (char c : std::string(kHeader) + tree3()) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  EXPECT_TRUE(vl::model::lgbm_parse(crlf).ok());

  // A key repeated in a block replaces the earlier list; lines without "=" are skipped.
  m = vl::model::lgbm_parse(std::string(kHeader) + "Tree=0\nnum_leaves=2\nleaf_value=1\nleaf_value=1 2\nno key here\n"
                                             "split_feature=3\nthreshold=0\ndecision_type=0\nleft_child=-1\nright_child=-2\n");
  ASSERT_TRUE(m.ok()) << m.error().text();
  EXPECT_EQ(m->trees()[0].split_feature, std::vector<std::uint32_t>{3});
}

TEST(LgbmParse, LinksThatAreNotLoopsLoad) {
  // Backward numbering without a loop; two links to the same node (leaf 2 unreachable); an
  // unreachable loop, which cannot make the walk endless. Each tree reads back as written.
  const std::vector<vl::model::LgbmTree> trees = {
      {{0, 1, 2}, {0, 0.5, -1}, {0, 6, 0}, {2, -1, 1}, {-2, -3, -4}, {1, 2, 3, 4}},
      {{0, 1}, {0, 0.25}, {0, 4}, {1, -1}, {1, -2}, {1, 2, 3}},
      {{3, 1, 2}, {0, 0, 1e-40}, {0, 8, 0xF2}, {-1, 2, 1}, {-2, -3, -4}, {1, 2, 3, 4}},
  };
  for (std::size_t i = 0; i < trees.size(); ++i) {
    auto m = vl::model::lgbm_parse(vl::model::testing::model_text({trees[i]}));
    ASSERT_TRUE(m.ok()) << i << ": " << m.error().text();
    EXPECT_TRUE(vl::model::testing::same_tree(m->trees()[0], trees[i])) << i;
  }
}

TEST(LgbmParse, TreeParserConsumesItsBlock) {
  vl::model::LgbmLineSource src("num_leaves=1\nleaf_value=2\n\nafter\n");
  auto t = vl::model::lgbm_parse_tree("Tree=3", src);
  ASSERT_TRUE(t.ok()) << t.error();
  EXPECT_EQ(t->num_leaves(), 1u);
  std::string_view l;
  ASSERT_TRUE(src.next(l));
  EXPECT_EQ(l, "after");
  vl::model::LgbmLineSource bad("num_cat=1\nleaf_value=2\n");
  EXPECT_EQ(vl::model::lgbm_parse_tree("Tree=x", bad).error(), "tree x: categorical splits unsupported");
  ASSERT_TRUE(bad.next(l));  // the check fails before the rest of the block is read
  EXPECT_EQ(l, "leaf_value=2");
}

TEST(LgbmParse, MemoryIsTheFlatArrays) {
  auto m = vl::model::lgbm_parse(std::string(kHeader) + tree3("0") + tree3("1") + "Tree=2\nnum_leaves=1\nleaf_value=1\n");
  ASSERT_TRUE(m.ok());
  // The walk layout: nodes of two 8-byte words and leaves of one, each tree starting a 64-byte
  // line (7, 7 and 1 words: 8 + 8 + 1 words), and 3 tree starts of 4 bytes. Beside it, what it
  // does not keep as read: 4 internal nodes of 8 + 1 + 2 + 2 bytes (threshold, decision byte,
  // links in 16 bits), and 3 tree records of 32 bytes.
  EXPECT_EQ(m->memory_bytes(), 17 * 8u + 3 * 4u + 4 * 13u + 3 * 32u);
  // Without the layout (a split feature too large for it) the trees are kept as read alone: 4 + 8
  // + 1 + 4 + 4 bytes per node, 8 per leaf.
  m = vl::model::lgbm_parse("max_feature_idx=999999999\nobjective=binary\n" + tree3("0") +
                            "Tree=1\nnum_leaves=2\nsplit_feature=999999999\nthreshold=0\ndecision_type=0\n"
                            "left_child=-1\nright_child=-2\nleaf_value=1 2\n");
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->memory_bytes(), 3 * 21u + 5 * 8u + 2 * 32u);
}

class LgbmFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("lgbm_test_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path write(const std::string& name, const std::string& bytes) {
    auto p = dir_ / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  std::filesystem::path dir_;
};

TEST_F(LgbmFile, LoadsAndReportsReadErrors) {
  auto m = vl::model::lgbm_load_file(write("model.txt", std::string(kHeader) + tree3()));
  ASSERT_TRUE(m.ok()) << m.error().text();
  EXPECT_EQ(m->trees().size(), 1u);

  auto bad = vl::model::lgbm_load_file(write("bad.txt", "objec\xfftive=binary\n"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), vl::model::LgbmError::Kind::Read);
  EXPECT_EQ(bad.error().text(), "model read failed: stream did not contain valid UTF-8");

  auto missing = vl::model::lgbm_load_file(dir_ / "absent.txt");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), vl::model::LgbmError::Kind::Read);
  EXPECT_EQ(missing.error().text().rfind("model read failed: ", 0), 0u);
  EXPECT_NE(missing.error().text().find("(os error "), std::string::npos);

  auto format = vl::model::lgbm_load_file(write("empty.txt", ""));
  ASSERT_FALSE(format.ok());
  EXPECT_EQ(format.error().text(), "model format: no trees found");
}

}  // namespace
