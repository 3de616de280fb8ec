// check_status and get_devices against a real sound server's sinks and the real process table.
#include <gtest/gtest.h>

#include <thread>

#include "../../audio-probe/tests/pulse_test_support.h"
#include "commands/dj_software_commands.h"
#include "platform/linux/audio_system_pulseaudio.h"
#include "platform/linux/process_list_proc.h"

namespace talvora {
namespace {

using testing::PulseDaemon;

// Each call builds a new audio system and process list, so no such object is shared between two
// commands. The third member stays null, so neither command tested here may depend on it.
platform::Platform linux_platform() {
  return platform::Platform{std::make_shared<platform::AudioSystemPulseAudio>(),
                            std::make_shared<platform::ProcessListProc>(), nullptr};
}

TEST(DjSoftwareCommandsOnPulseAudio, SeeTheControllerSinkAndTheRekordboxProcess) {
  ASSERT_TRUE(PulseDaemon::instance().running());
  // The main process of a Windows rekordbox under Wine (its name sorts before any other
  // rekordbox process that something else on this machine may run).
  testing::ChildProcess rekordbox("/bin/sleep",
                                  {R"(C:\Program Files\rekordbox\rekordbox.exe)", "30"});
  // The child needs a moment to show up in the process table under the arguments given above.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  auto status = check_status(linux_platform());
  ASSERT_TRUE(status.ok());
  // Comparing the dumped text also pins the key order and the compact spacing.
  EXPECT_EQ(status->dump(),
            R"({"rekordbox_running":true,"rekordbox_pid":)" + std::to_string(rekordbox.pid()) +
                R"(,"controller_detected":true,"controller_name":"DDJ-FLX4 Speakers"})");
  // The sink stays loaded, so only the process half of the answer changes. This holds only if no
  // other rekordbox process is running.
  rekordbox.end();
  status = check_status(linux_platform());
  ASSERT_TRUE(status.ok());
  EXPECT_EQ((*status)["rekordbox_running"], false);
  EXPECT_EQ((*status)["rekordbox_pid"], nullptr);
}

TEST(DjSoftwareCommandsOnPulseAudio, ListEverySinkWithItsFlagsAndDuplicates) {
  auto& daemon = PulseDaemon::instance();
  ASSERT_TRUE(daemon.running());
  // This sink shares its description with one already loaded, so the list must end with two
  // identical entries instead of merging them by name.
  const std::string module = daemon.load_sink("second_hdmi", "HDMI Digital Output");
  auto devices = get_devices(linux_platform());
  // Unloaded before the first assertion on the result: a failing ASSERT leaves the test at once
  // and would leave the extra sink on the shared daemon.
  daemon.pactl("unload-module " + module);
  ASSERT_TRUE(devices.ok()) << devices.error().message;
  EXPECT_EQ(devices->dump(),
            R"j([{"name":"Fallback Null","is_digital":false,"is_controller":false},)j"
            R"j({"name":"DDJ-FLX4 Speakers","is_digital":false,"is_controller":true},)j"
            R"j({"name":"Headphones (USB Audio)","is_digital":false,"is_controller":false},)j"
            R"j({"name":"HDMI Digital Output","is_digital":true,"is_controller":false},)j"
            R"j({"name":"HDMI Digital Output","is_digital":true,"is_controller":false}])j");
}

TEST(DjSoftwareCommandsOnPulseAudio, NoServerMeansNoControllerButStillAnAnswer) {
  ASSERT_TRUE(PulseDaemon::instance().running());
  // Copied into a string because setenv may invalidate the pointer from getenv. The variable must
  // be set here, as a string cannot be built from null.
  const std::string saved = std::getenv("PULSE_SERVER");
  setenv("PULSE_SERVER", "unix:/nonexistent/talvora/native", 1);
  auto status = check_status(linux_platform());
  auto devices = get_devices(linux_platform());
  // Restored before any assertion can return early, so later tests reach the daemon again.
  setenv("PULSE_SERVER", saved.c_str(), 1);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ((*status)["controller_detected"], false);
  EXPECT_EQ((*status)["controller_name"], nullptr);
  // The same failed connection is an error here, while check_status turns it into "no controller".
  ASSERT_FALSE(devices.ok());
  // Only the start of the suffix is matched, which leaves the error number open.
  EXPECT_NE(devices.error().message.find("(os error "), std::string::npos);
}

}  // namespace
}  // namespace talvora
