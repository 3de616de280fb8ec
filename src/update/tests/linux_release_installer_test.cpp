// The per-user install on Linux: the "current" link moves to a complete new version, a bad
// archive leaves everything as it was, and the restart starts what "current" names.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "update/release_installer.h"

namespace talvora::update {
namespace {
namespace fs = std::filesystem;

// Gives each test a temporary folder whose "opt" root looks like an existing install: version
// 0.5.5 with "current" pointing to it. Archives are built with the system's tar, and nothing
// touches the real home folder.
class LinuxReleaseInstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this must be a writable array.
    char pattern[] = "/tmp/talvora-installer-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    work_ = pattern;
    root_ = work_ / "opt";
    fs::create_directories(root_ / "0.5.5");
    fs::create_directory_symlink("0.5.5", root_ / "current");
  }
  void TearDown() override { fs::remove_all(work_); }

  // An archive like the release's; its program appends its version to `marker`.
  fs::path archive(const std::string& version, bool with_program) {
    const fs::path stage = work_ / ("stage-" + version);
    fs::create_directories(stage);
    if (with_program) {
      // The temporary stream closes at the end of the statement, so the script is complete before
      // tar reads it.
      std::ofstream(stage / "talvora")
          << "#!/bin/sh\necho " << version << " >>" << marker() << "\n";
      // install refuses a program without execute permission, and tar carries the mode into the
      // archive.
      fs::permissions(stage / "talvora", fs::perms::owner_all);
    } else {
      std::ofstream(stage / "README") << "nothing to run\n";
    }
    const fs::path file = root_ / ("talvora-" + version + ".tar.gz");
    // Packing "." from inside the stage folder puts the program at the archive's top level, where
    // install looks for it.
    const std::string command = "tar -czf " + file.string() + " -C " + stage.string() + " .";
    EXPECT_EQ(std::system(command.c_str()), 0);
    return file;
  }
  fs::path marker() const { return work_ / "marker"; }

  fs::path work_;
  fs::path root_;
};

TEST_F(LinuxReleaseInstallerTest, InstallSwitchesCurrentAndRestartRunsTheNewVersion) {
  ReleaseInstaller installer(root_);
  const fs::path release = archive("0.6.0", true);
  ASSERT_TRUE(installer.install(release, "0.6.0").ok());

  EXPECT_EQ(fs::read_symlink(root_ / "current"), "0.6.0");
  EXPECT_TRUE(fs::is_directory(root_ / "0.5.5"));  // kept until the new version has started
  EXPECT_FALSE(fs::exists(release));
  EXPECT_FALSE(fs::exists(root_ / ".0.6.0.staging"));
  EXPECT_FALSE(fs::exists(root_ / ".current.new"));

  ASSERT_TRUE(installer.start_installed().ok());
  std::string started;
  // start_installed does not wait, so the marker is polled for up to 100 × 50 ms, or 5 seconds.
  // Until the script has written, the read leaves `started` empty.
  for (int i = 0; i < 100 && started.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::ifstream(marker()) >> started;
  }
  EXPECT_EQ(started, "0.6.0");
}

TEST_F(LinuxReleaseInstallerTest, ArchiveWithoutTheProgramChangesNothing) {
  ReleaseInstaller installer(root_);
  // The two passes fail at different steps: first tar succeeds but the program is missing, then
  // tar itself rejects the file.
  for (const bool corrupt : {false, true}) {
    fs::path release = archive("0.6.0", false);
    if (corrupt) std::ofstream(release, std::ios::trunc) << "not a tar archive";
    const Status status = installer.install(release, "0.6.0");
    ASSERT_FALSE(status.ok());
    // Both failures come before install touches the version's folder or the link, so 0.5.5 stays
    // active.
    EXPECT_EQ(fs::read_symlink(root_ / "current"), "0.5.5");
    EXPECT_FALSE(fs::exists(root_ / "0.6.0"));
    EXPECT_FALSE(fs::exists(root_ / ".0.6.0.staging"));
    // A failed install leaves the archive in place, so the test removes it.
    fs::remove(release);
  }
}

TEST_F(LinuxReleaseInstallerTest, BuildTreeCopyIsNotUpdatedInPlace) {
  // This test program lives in the build tree, not under ~/.local/opt/talvora.
  for (const auto& [language, text] :
       {std::pair{Language::spanish, "esta copia no se instaló con el instalador por usuario: "},
        std::pair{Language::english, "this copy was not installed per user: "}}) {
    const auto installer = ReleaseInstaller::for_this_program(language);
    ASSERT_FALSE(installer.ok());
    // Only the start is compared, since the rest of the message holds paths that depend on the
    // machine.
    EXPECT_EQ(installer.error().message.rfind(text, 0), 0u) << installer.error().message;
  }
}

}  // namespace
}  // namespace talvora::update
