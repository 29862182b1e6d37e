// Which systems count as having a GPU to composite on, from a DRM tree of the test's own.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <glib.h>

#include "shell/linux/linux_platform.h"
#include "shell/linux/web_page/web_view_settings.h"

namespace {

namespace fs = std::filesystem;

struct Node {
  std::string name;    // under /dev/dri
  std::string driver;  // the kernel driver its device is bound to; empty: none readable
};

struct GpuCase {
  const char* what;
  std::vector<Node> nodes;
  bool software_requested;
  bool gpu;
};

void PrintTo(const GpuCase& c, std::ostream* out) { *out << c.what; }

class GpuDetection : public ::testing::TestWithParam<GpuCase> {
 protected:
  void SetUp() override {
    // A case's name holds a '/', which would leave its parent folder behind.
    std::string pattern = (fs::temp_directory_path() / "gpu-probe-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    fs::create_directories(root_ / "drivers");
  }
  void TearDown() override {
    if (!root_.empty()) fs::remove_all(root_);
  }

  shell::gtk::GpuProbe probe_of(const std::vector<Node>& nodes, bool software) {
    shell::gtk::GpuProbe probe{root_ / "dev" / "dri", root_ / "class" / "drm", software};
    fs::create_directories(probe.render_nodes);
    for (const Node& node : nodes) {
      std::ofstream(probe.render_nodes / node.name).put('\n');
      fs::path device = probe.drm_class / node.name / "device";
      fs::create_directories(device);
      if (node.driver.empty()) continue;
      fs::create_directories(root_ / "drivers" / node.driver);
      fs::create_directory_symlink(root_ / "drivers" / node.driver, device / "driver");
    }
    return probe;
  }

  fs::path root_;
};

TEST_P(GpuDetection, FindsARenderNodeThatDraws) {
  const GpuCase& c = GetParam();
  EXPECT_EQ(shell::gtk::has_gpu(probe_of(c.nodes, c.software_requested)), c.gpu) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Systems, GpuDetection,
    ::testing::Values(GpuCase{"no DRM devices (Xvfb in a container)", {}, false, false},
                      GpuCase{"an Intel GPU", {{"card0", "i915"}, {"renderD128", "i915"}}, false, true},
                      GpuCase{"a primary node only", {{"card0", "amdgpu"}}, false, false},
                      GpuCase{"vgem and vkms hand out buffers only", {{"renderD128", "vgem"}, {"renderD129", "vkms"}}, false, false},
                      GpuCase{"a real GPU after a virtual node", {{"renderD128", "vgem"}, {"renderD129", "amdgpu"}}, false, true},
                      GpuCase{"a node without a readable driver", {{"renderD128", ""}}, false, false},
                      GpuCase{"software GL asked for", {{"renderD128", "nvidia"}}, true, false}),
    [](const ::testing::TestParamInfo<GpuCase>& info) { return "case" + std::to_string(info.index); });

TEST(GpuDetection, MissingFoldersMeanNoGpu) {
  EXPECT_FALSE(shell::gtk::has_gpu({"/nonexistent/dri", "/nonexistent/drm", false}));
}

// The switch is the app's own: a user's value stays, and the process a restart becomes does not
// inherit the app's (it would take it for the user's and hand it on to the browsers it starts).
TEST(CompositingSwitch, IsSetOnlyWithoutAGpuOrAUsersValueAndARestartDropsIt) {
  constexpr const char* kSwitch = "WEBKIT_DISABLE_COMPOSITING_MODE";
  g_unsetenv(kSwitch);
  EXPECT_EQ(shell::gtk::paint_without_compositing_unless_gpu(true), std::nullopt);
  EXPECT_EQ(g_getenv(kSwitch), nullptr);

  auto set = shell::gtk::paint_without_compositing_unless_gpu(false);
  ASSERT_EQ(set, kSwitch);
  EXPECT_STREQ(g_getenv(kSwitch), "1");
  char** restarted = shell::gtk::environment_without({*set});
  EXPECT_EQ(g_environ_getenv(restarted, kSwitch), nullptr);
  EXPECT_STREQ(g_environ_getenv(restarted, "PATH"), g_getenv("PATH"));
  g_strfreev(restarted);

  g_setenv(kSwitch, "0", TRUE);
  EXPECT_EQ(shell::gtk::paint_without_compositing_unless_gpu(false), std::nullopt) << "the user's value";
  EXPECT_STREQ(g_getenv(kSwitch), "0");
  g_unsetenv(kSwitch);
}

}  // namespace
