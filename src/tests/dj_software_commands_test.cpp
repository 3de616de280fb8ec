/*
 * Exercises the commands that report whether the DJ software runs, list the audio outputs, and
 * read or switch the WasapiExclusive entry in a settings file. Processes and audio come from
 * in-memory fakes that a test fills in before calling a command, while the settings tests work on
 * real files in a temporary folder that APPDATA is pointed at. Answers are compared as dumped JSON
 * text and failures by their message, so key order and exact wording are part of what is checked.
 * APPDATA belongs to the whole process, so the fixture has to put the old value back after each
 * test.
 */
#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#endif

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include "commands/device_catalogue.h"
#include "commands/dj_software_commands.h"

namespace talvora {
namespace {

namespace fs = std::filesystem;

class FakeProcesses : public platform::ProcessList {
 public:
  std::vector<platform::ProcessEntry> entries;
  std::vector<platform::ProcessEntry> snapshot() override { return entries; }
  // An entry with process id 1 therefore stands for the calling process itself.
  std::uint32_t current_process_id() override { return 1; }
  bool is_running(std::uint32_t) override { return false; }
};

// Only the endpoint list can be varied. Thread initialisation and both stream openers fail, so a
// command that passes with this fake doesn't depend on any of them succeeding.
class FakeAudio : public platform::AudioSystem {
 public:
  // Two empty states differ: an empty vector means there are no outputs, while an empty optional
  // makes listing them fail.
  std::optional<std::vector<platform::OutputEndpoint>> endpoints{
      std::vector<platform::OutputEndpoint>{}};
  Status initialize_thread() override { return Error{"component model refused"}; }
  Result<std::vector<platform::OutputEndpoint>> list_output_endpoints() override {
    // GetDevices expects this text to reach the caller unchanged.
    if (!endpoints) return Error{"Element not found. (os error 1168)"};
    return *endpoints;
  }
  Result<std::unique_ptr<platform::RenderStream>> open_render_stream(
      const platform::OutputEndpoint&) override {
    return Error{"not here"};
  }
  Result<std::unique_ptr<platform::ProcessCapture>> open_process_capture(std::uint32_t) override {
    return Error{"not here"};
  }
};

// The fakes stay reachable after being handed to the platform, so a test can change processes or
// endpoints between two calls. Members are initialised in declaration order, so `platform` has to
// stay below the two pointers it is built from.
struct Fakes {
  std::shared_ptr<FakeProcesses> processes = std::make_shared<FakeProcesses>();
  std::shared_ptr<FakeAudio> audio = std::make_shared<FakeAudio>();
  platform::Platform platform{audio, processes, nullptr};

  // Replaces the whole list, and also makes listing work again after a `reset()`. Ids count from
  // zero, so the second name belongs to "endpoint1". A `nullopt` name models a device that is
  // present but whose name can't be read.
  void endpoints(std::vector<std::optional<std::string>> names) {
    audio->endpoints.emplace();
    int id = 0;
    for (auto& name : names) audio->endpoints->push_back({"endpoint" + std::to_string(id++), name});
  }
};

TEST(ClassifyDeviceName, SubstringTestsOnTheLowerCasedName) {
  struct Case {
    std::string name;
    bool digital, controller;
  };
  // The two flags are independent, as "ddj digital out" sets both. That row also shows that "ddj"
  // is enough without "flx", and the FLX6 row shows the reverse.
  const std::vector<Case> cases = {
      {"Speakers (Realtek High Definition Audio)", false, false},
      {"DELL U2720Q (NVIDIA High Definition Audio) HDMI", true, false},
      {"Realtek Digital Output", true, false},
      {"SPDIF Out", true, false},
      {"S/PDIF Out", false, false},  // no word-boundary or punctuation folding
      {"Altavoces (DDJ-FLX4)", false, true},
      {"ddj digital out", true, true},
      {"Headphones (FLX6 Audio)", false, true},
      {"reflxion", false, true},  // "flx" anywhere
      {"DİGİTAL", false, false},  // İ lower-cases to i + combining dot
      {"", false, false},
  };
  for (const auto& test : cases) {
    const DeviceClass kind = classify_device_name(test.name);
    EXPECT_EQ(kind.is_digital, test.digital) << test.name;
    EXPECT_EQ(kind.is_controller, test.controller) << test.name;
  }
}

TEST(CheckStatus, ReportsTheMainProcessAndTheFirstController) {
  Fakes fakes;
  // Only process 500 may be reported: the comparison ignores case, the agent's longer name doesn't
  // match, and id 1 is the caller's own.
  fakes.processes->entries = {
      {700, "rekordboxAgent.exe"}, {500, "REKORDBOX.EXE"}, {1, "rekordbox.exe"}};
  // The unnamed endpoint is passed over instead of failing the command. Two later names look like
  // controllers, and the earlier one is reported.
  fakes.endpoints({"Speakers", std::nullopt, "Altavoces (DDJ-400)", "FLX4 Monitor"});
  auto status = check_status(fakes.platform);
  ASSERT_TRUE(status.ok());
  // The second literal needs the `j` delimiter because the device name puts `)"` inside the text,
  // which would end a plain raw string.
  EXPECT_EQ(status->dump(),
            R"({"rekordbox_running":true,"rekordbox_pid":500,"controller_detected":true,)"
            R"j("controller_name":"Altavoces (DDJ-400)"})j");
}

TEST(CheckStatus, NeverFails) {
  Fakes fakes;
  // Starting with the right word isn't enough to count as the running program.
  fakes.processes->entries = {{9, "rekordbox-probe"}};
  fakes.audio->endpoints.reset();  // the endpoints cannot be listed
  auto status = check_status(fakes.platform);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(
      status->dump(),
      R"({"rekordbox_running":false,"rekordbox_pid":null,"controller_detected":false,"controller_name":null})");
}

TEST(GetDevices, ListsEveryEndpointInOrderWithItsFlags) {
  Fakes fakes;
  fakes.endpoints({"Speakers", "DDJ-FLX4 Digital", "Speakers"});
  auto devices = get_devices(fakes.platform);
  ASSERT_TRUE(devices.ok());
  EXPECT_EQ(devices->dump(),
            R"([{"name":"Speakers","is_digital":false,"is_controller":false},)"
            R"({"name":"DDJ-FLX4 Digital","is_digital":true,"is_controller":true},)"
            R"({"name":"Speakers","is_digital":false,"is_controller":false}])");

  fakes.endpoints({});
  EXPECT_EQ(get_devices(fakes.platform)->dump(), "[]");
}

// Unlike the status command, which skips an unnamed endpoint and survives a failed listing, this
// one gives no partial list: one unreadable name discards the readable "Speakers" too.
TEST(GetDevices, FailsWholeWhenANameOrTheListCannotBeRead) {
  Fakes fakes;
  fakes.endpoints({"Speakers", std::nullopt});
  auto devices = get_devices(fakes.platform);
  ASSERT_FALSE(devices.ok());
  EXPECT_EQ(devices.error().message, "the name of output device 'endpoint1' could not be read");
  fakes.audio->endpoints.reset();
  ASSERT_FALSE(get_devices(fakes.platform).ok());
  EXPECT_EQ(get_devices(fakes.platform).error().message, "Element not found. (os error 1168)");
}

// APPDATA in the process's environment, in the system's own text form.
#ifdef _WIN32
using EnvironmentText = std::wstring;
std::optional<EnvironmentText> appdata() {
  wchar_t value[32768];
  const DWORD length = GetEnvironmentVariableW(L"APPDATA", value, 32768);
  // Zero comes back for an unset variable and also for an empty one, so both read as none. A
  // result of 32768 or more is the size that would have been needed, and then the buffer holds no
  // usable text.
  if (length == 0 || length >= 32768) return std::nullopt;
  return EnvironmentText(value, length);
}
void set_appdata(const std::optional<EnvironmentText>& value) {
  // A null value removes the variable, which is different from setting it to empty text.
  SetEnvironmentVariableW(L"APPDATA", value ? value->c_str() : nullptr);
}
const EnvironmentText kNotUnicode = L"C:\\\xD800";  // an unpaired surrogate
// Opening a folder as a file; the system's wording differs between Windows versions.
constexpr std::string_view kFolderOpenedAsFile = "(os error 5)";
#else
using EnvironmentText = std::string;
std::optional<EnvironmentText> appdata() {
  const char* value = std::getenv("APPDATA");
  if (value == nullptr) return std::nullopt;
  return EnvironmentText(value);
}
void set_appdata(const std::optional<EnvironmentText>& value) {
  if (value) {
    setenv("APPDATA", value->c_str(), 1);
  } else {
    unsetenv("APPDATA");
  }
}
// The byte 0xFF can't occur in UTF-8, yet it is legal in an environment value here.
const EnvironmentText kNotUnicode = "/tmp/\xFF";
constexpr std::string_view kFolderOpenedAsFile = "Is a directory (os error 21)";
#endif

// A temporary APPDATA with rekordbox settings files in it.
class SettingsFiles : public ::testing::Test {
 protected:
  // The test name and a clock reading keep the folders of different tests and repeated runs apart.
  // The old APPDATA must be saved before it is overwritten, or `TearDown` would restore the
  // temporary path.
  void SetUp() override {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    roaming_ = fs::temp_directory_path() /
               ("talvora-appdata-" + std::string(test->name()) + "-" +
                std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::create_directories(roaming_);
    previous_ = appdata();
    // `native()` yields wide text on Windows and bytes elsewhere, matching `EnvironmentText` on
    // both.
    set_appdata(roaming_.native());
  }
  // Runs even when an `ASSERT` ends the test early, so a failure doesn't leak the changed APPDATA
  // into later tests. An APPDATA that was unset before is unset again.
  void TearDown() override {
    set_appdata(previous_);
    fs::remove_all(roaming_);
  }
  fs::path settings(const std::string& folder) const {
    return roaming_ / "Pioneer" / folder / "rekordbox3.settings";
  }
  // Binary mode keeps `\r\n` and the byte order mark exactly as given. The unnamed stream closes
  // at the end of its statement, so the file is complete before a command reads it.
  void write(const std::string& folder, const std::string& bytes) const {
    fs::create_directories(settings(folder).parent_path());
    std::ofstream(settings(folder), std::ios::binary) << bytes;
  }
  // A missing file reads as an empty string, not as a failure.
  std::string read(const std::string& folder) const {
    std::ifstream file(settings(folder), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }

  fs::path roaming_;
  std::optional<EnvironmentText> previous_;
  Fakes fakes_;
};

// Only the file's existence counts, since "x" is no valid settings text. The newer generation is
// listed first although its file is written second. A missing or undecodable APPDATA gives an
// empty list, not an error.
TEST_F(SettingsFiles, VersionsListTheGenerationsWhoseFileExists) {
  EXPECT_EQ(get_rekordbox_versions(fakes_.platform)->dump(), "[]");
  write("rekordbox", "x");
  EXPECT_EQ(get_rekordbox_versions(fakes_.platform)->dump(),
            R"([{"id":"5","label":"rekordbox 5"}])");
  write("rekordbox6", "x");
  EXPECT_EQ(get_rekordbox_versions(fakes_.platform)->dump(),
            R"([{"id":"6","label":"rekordbox 6/7"},{"id":"5","label":"rekordbox 5"}])");
  set_appdata(std::nullopt);
  EXPECT_EQ(get_rekordbox_versions(fakes_.platform)->dump(), "[]");
  set_appdata(kNotUnicode);
  EXPECT_EQ(get_rekordbox_versions(fakes_.platform)->dump(), "[]");
}

// The answer to a read is "is it shared", so `val="0"` reads as true and `val="1"` as false.
constexpr const char* kShared = R"(name="WasapiExclusive" val="0")";
constexpr const char* kExclusive = R"(name="WasapiExclusive" val="1")";

std::string entry(const char* form) {
  return std::string("  <VALUE ") + form + "/>\r\n";
}

TEST_F(SettingsFiles, ReadsAndSwitchesTheModeByExactTextReplacement) {
  enum class Call { get, set_shared, set_exclusive };
  struct Case {
    const char* what;
    std::optional<std::string> rekordbox6;  // none: no file
    std::string version;
    Call call;
    bool ok;
    std::string answer;                // JSON of the value, or the error text
    std::optional<std::string> after;  // the file afterwards (unchanged when none)
  };
  const std::string bom = "\xEF\xBB\xBF";
  // Holds the entry's name but neither exact form, so it isn't reported as missing, and no
  // replacement touches it.
  const std::string two_blanks = R"(  <VALUE name="WasapiExclusive"  val="0"/>)";
  // The explicit length is needed because the literal contains zero bytes; without it the string
  // would stop after three bytes.
  const std::string utf16 = std::string("\xFF\xFE<\0?\0x\0", 8);
  // In the row with both forms the exclusive one comes first and the answer is still true, so the
  // presence of the shared form decides, not the order. Successful messages carry their own quotes
  // because they are dumped as JSON strings, while error texts are bare.
  const std::vector<Case> cases = {
      {"no file", std::nullopt, "6", Call::get, false, "rekordbox3.settings no encontrado", {}},
      {"shared reads true", entry(kShared), "6", Call::get, true, "true", {}},
      {"exclusive reads false", entry(kExclusive), "6", Call::get, true, "false", {}},
      {"both forms read true",
       entry(kExclusive) + entry(kShared),
       "6",
       Call::get,
       true,
       "true",
       {}},
      {"two blanks read false", two_blanks, "6", Call::get, true, "false", {}},
      {"no entry",
       "<PROPERTIES/>",
       "6",
       Call::get,
       false,
       "WasapiExclusive no encontrado en settings",
       {}},
      {"utf-16 rejected", utf16, "6", Call::get, false, "stream did not contain valid UTF-8", {}},
      {"other versions use rekordbox6", entry(kShared), "55", Call::get, true, "true", {}},
      {"the empty version too", entry(kShared), "", Call::get, true, "true", {}},
      {"version 5 has no file",
       entry(kShared),
       "5",
       Call::get,
       false,
       "rekordbox3.settings no encontrado",
       {}},
      {"switch to shared keeps the BOM and every other byte",
       bom + "<A/>\n" + entry(kExclusive) + "<B/>\n" + entry(kExclusive), "6", Call::set_shared,
       true, R"("Modo shared activado. Abre rekordbox para aplicar.")",
       bom + "<A/>\n" + entry(kShared) + "<B/>\n" + entry(kShared)},
      {"switch to exclusive replaces only the shared form", entry(kShared) + entry(kExclusive), "7",
       Call::set_exclusive, true, R"("Modo exclusive activado. Abre rekordbox para aplicar.")",
       entry(kExclusive) + entry(kExclusive)},
      {"already shared",
       entry(kShared),
       "6",
       Call::set_shared,
       true,
       R"("Ya esta en modo shared")",
       {}},
      {"already exclusive",
       entry(kExclusive),
       "6",
       Call::set_exclusive,
       true,
       R"("Ya esta en modo exclusive")",
       {}},
      {"two blanks untouched",
       two_blanks,
       "6",
       Call::set_shared,
       true,
       R"("Ya esta en modo shared")",
       {}},
      {"switch without entry",
       "<PROPERTIES/>",
       "6",
       Call::set_shared,
       false,
       "WasapiExclusive no encontrado en settings",
       {}},
      {"switch of utf-16",
       utf16,
       "6",
       Call::set_exclusive,
       false,
       "stream did not contain valid UTF-8",
       {}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    // Clears what the previous row left behind; otherwise the rows that expect no file could find
    // an old one.
    fs::remove_all(roaming_ / "Pioneer");
    if (test.rekordbox6) write("rekordbox6", *test.rekordbox6);
    Result<Json> result = test.call == Call::get ? get_wasapi_mode(test.version, fakes_.platform)
                                                 : set_wasapi_mode(test.call == Call::set_shared,
                                                                   test.version, fakes_.platform);
    // Stops the whole table at the first mismatch, because the next line reads either the value or
    // the error depending on `ok()`. The streamed text shows what came back instead.
    ASSERT_EQ(result.ok(), test.ok) << (result.ok() ? result->dump() : result.error().message);
    EXPECT_EQ(result.ok() ? result->dump() : result.error().message, test.answer);
    if (test.rekordbox6) {
      // Rows without an `after` require the file to be byte for byte what was written, which
      // covers reads, refusals and switches with nothing to do.
      EXPECT_EQ(read("rekordbox6"), test.after.value_or(*test.rekordbox6));
    }
    // No temporary file may remain, whether the call succeeded or failed.
    EXPECT_FALSE(fs::exists(settings("rekordbox6").parent_path() / "rekordbox3.settings.tmp"));
  }
}

// The two files start in opposite modes, so the false answer can only come from version 5's own
// folder, and the switch has to land there as well.
TEST_F(SettingsFiles, VersionFiveUsesItsOwnFolder) {
  write("rekordbox", entry(kExclusive));
  write("rekordbox6", entry(kShared));
  EXPECT_EQ(get_wasapi_mode("5", fakes_.platform)->dump(), "false");
  EXPECT_EQ(set_wasapi_mode(true, "5", fakes_.platform)->dump(),
            R"("Modo shared activado. Abre rekordbox para aplicar.")");
  EXPECT_EQ(read("rekordbox"), entry(kShared));
  EXPECT_EQ(read("rekordbox6"), entry(kShared));
}

TEST_F(SettingsFiles, RefusesWhileRekordboxRunsWithoutReadingTheFile) {
  fakes_.processes->entries = {{77, "rekordbox.exe"}};
  // Not readable as UTF-8, and for version 5 not even there: the refusal comes first either way.
  write("rekordbox6", std::string("\xFF\xFE", 2));
  // The two versions would otherwise fail with different messages, one about UTF-8 and one about a
  // missing file, so getting the same text for both shows that the process check runs first.
  for (const std::string version : {"6", "5"}) {
    auto result = set_wasapi_mode(true, version, fakes_.platform);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, "Cierra rekordbox antes de cambiar el modo de audio");
  }
  // Reading is allowed while it runs.
  write("rekordbox6", entry(kShared));
  EXPECT_EQ(get_wasapi_mode("6", fakes_.platform)->dump(), "true");
}

// The new text goes to a temporary file beside the settings first, so a failure at that step must
// leave the old contents in place.
TEST_F(SettingsFiles, AFailedWriteLeavesTheSettingsFileUntouched) {
  write("rekordbox6", entry(kExclusive));
  // The temporary file's place is taken by a folder, so creating it fails.
  fs::create_directory(settings("rekordbox6").parent_path() / "rekordbox3.settings.tmp");
  auto result = set_wasapi_mode(true, "6", fakes_.platform);
  ASSERT_FALSE(result.ok());
  // Only the ending is compared, which leaves the wording before the system's error open.
  EXPECT_TRUE(result.error().message.ends_with(kFolderOpenedAsFile)) << result.error().message;
  EXPECT_EQ(read("rekordbox6"), entry(kExclusive));
}

// A path that exists but can't be read as a file must give the system's error, not the "no
// encontrado" message used when nothing is there.
TEST_F(SettingsFiles, AnUnreadableSettingsPathReportsTheSystemError) {
  fs::create_directories(settings("rekordbox6"));  // a folder where the file should be
  auto result = get_wasapi_mode("6", fakes_.platform);
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().message.ends_with(kFolderOpenedAsFile)) << result.error().message;
}

}  // namespace
}  // namespace talvora
