// The runner's pure rules: window geometry by DPI, the command line, the
// project's paths.
#include <gtest/gtest.h>

#include "runner/ui_project.h"
#include "runner/utils.h"
#include "runner/window_geometry.h"

namespace kavri::runner {
namespace {

struct DpiCase {
  int dpi;
  PhysicalRect expected;
};

class MainWindowGeometry : public ::testing::TestWithParam<DpiCase> {};

TEST_P(MainWindowGeometry, ScalesOriginAndSizeByDpiOver96) {
  EXPECT_EQ(ScaledWindowRect({80, 60}, {1060, 720}, GetParam().dpi), GetParam().expected);
}

// Each value is the base scaled by dpi/96 and truncated. At 120, 80*1.25 = 100 and 1060*1.25 =
// 1325; at 110, 1060*110/96 = 1214.58, which gives 1214.
INSTANTIATE_TEST_SUITE_P(Dpi, MainWindowGeometry,
                         ::testing::Values(DpiCase{96, {{80, 60}, {1060, 720}}},
                                           DpiCase{120, {{100, 75}, {1325, 900}}},
                                           DpiCase{144, {{120, 90}, {1590, 1080}}},
                                           // 110 / 96: every product has a fraction, truncated
                                           DpiCase{110, {{91, 68}, {1214, 825}}},
                                           DpiCase{192, {{160, 120}, {2120, 1440}}}),
                         [](const auto& info) { return "dpi" + std::to_string(info.param.dpi); });

TEST(MainWindowGeometry, TruncatesTowardZero) {
  EXPECT_EQ(ScaleToDpi(-80, 110), -91);  // -91.67
  EXPECT_EQ(ScaleToDpi(1, 191), 1);      // 1.99
  EXPECT_EQ(ScaleToDpi(0, 144), 0);
}

// Qt turns the logical value back into the physical one, without scaling
// it a second time.
TEST(QtLogicalCoordinates, GiveBackThePhysicalRectangle) {
  for (double ratio : {1.0, 1.25, 1.5, 2.0}) {
    // The ratios give the usual desktop DPIs (1.25*96 = 120), so each rectangle matches a
    // scaled-geometry case above.
    const int dpi = static_cast<int>(ratio * 96);
    const PhysicalRect rect = ScaledWindowRect({80, 60}, {1060, 720}, dpi);
    for (int physical : {rect.origin.x, rect.origin.y, rect.size.width, rect.size.height}) {
      // A round trip through logical coordinates must give back the exact physical value at each
      // of these ratios.
      EXPECT_EQ(QtPhysicalFor(QtLogicalFor(physical, ratio), ratio), physical) << "ratio " << ratio;
    }
  }
  // Worked values: 1590/1.5 = 1060 and 120/1.5 = 80, which is the unscaled geometry.
  EXPECT_EQ(QtLogicalFor(1590, 1.5), 1060);
  EXPECT_EQ(QtLogicalFor(120, 1.5), 80);
}

TEST(QtLogicalCoordinates, NearestWhenNoWholeValueFits) {
  const double ratio = 110.0 / 96;
  // 1214 lies between Qt's 1213 (1059) and 1215 (1060).
  const int logical = QtLogicalFor(1214, ratio);
  EXPECT_EQ(std::abs(QtPhysicalFor(logical, ratio) - 1214), 1);
  EXPECT_EQ(QtPhysicalFor(QtLogicalFor(1215, ratio), ratio), 1215);
}

TEST(CommandLine, ArgumentsAfterTheProgramNameInOrder) {
  // argc counts four entries, so the null terminator is not read as an argument, and the empty
  // string keeps its place.
  const char* argv[] = {"/usr/bin/kavri_app", "one", "", "drei", nullptr};
  EXPECT_EQ(CommandLineArgumentsUtf8(4, argv), (std::vector<std::string>{"one", "", "drei"}));
}

TEST(CommandLine, NoArgumentsGiveAnEmptyList) {
  const char* argv[] = {"kavri_app", nullptr};
  EXPECT_TRUE(CommandLineArgumentsUtf8(1, argv).empty());
  // With argc 0 there is not even a program name to skip.
  EXPECT_TRUE(CommandLineArgumentsUtf8(0, argv).empty());
}

TEST(CommandLine, InvalidUtf8BecomesEmptyAndKeepsItsPlace) {
  // After "a" come a lone 0xFF byte, a valid mix of two-, three- and four-byte sequences, an
  // encoded surrogate and an overlong encoding. The three invalid ones become empty strings.
  const char* argv[] = {"kavri_app", "a", "\xff", "\xc3\xa4\xe2\x82\xac\xf0\x9f\x93\xb7", "\xed\xa0\x80",
                        "\xc0\xaf", "z", nullptr};
  EXPECT_EQ(CommandLineArgumentsUtf8(7, argv),
            (std::vector<std::string>{"a", "", "\xc3\xa4\xe2\x82\xac\xf0\x9f\x93\xb7", "", "", "z"}));
}

TEST(CommandLine, NullArgumentIsEmptyText) { EXPECT_EQ(ArgumentToUtf8(nullptr), ""); }

TEST(UiProject, RelativePathsJoinedWithSlash) {
  // The folder and the fixed names are joined with '/' without being made absolute, and a new
  // project has no entry arguments.
  UiProject project("data");
  EXPECT_EQ(project.assets_path(), "data/assets");
  EXPECT_EQ(project.icu_data_path(), "data/icudtl.dat");
  EXPECT_EQ(project.app_library_path(), "data/app.so");
  EXPECT_TRUE(project.entry_point_arguments().empty());
}

}  // namespace
}  // namespace kavri::runner
