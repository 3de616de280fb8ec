/*
 * Checks which entries of a process snapshot count as rekordbox processes and in what order they
 * are returned. A table of literal snapshots drives select_rekordbox_processes directly, while the
 * later tests go through an in-memory process list and try the UTF-8 lower-casing by itself.
 */
#include "rekordbox_processes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/memory/memory_process_list.h"

namespace talvora {
namespace {

using platform::ProcessEntry;

// Handed to the filter as the caller's own pid, so a table entry with pid 4242 is dropped whatever
// its name; give entries that should be returned another pid.
constexpr std::uint32_t kOwnPid = 4242;

// The name becomes part of the generated test's name, so it must be unique and hold only letters,
// digits and underscores.
struct LookupCase {
  std::string name;
  std::vector<ProcessEntry> snapshot;
  std::vector<std::uint32_t> expected_pids;
};

class RekordboxLookupTest : public testing::TestWithParam<LookupCase> {};

TEST_P(RekordboxLookupTest, FiltersAndOrders) {
  std::vector<std::uint32_t> pids;
  for (const auto& process : select_rekordbox_processes(GetParam().snapshot, kOwnPid)) {
    pids.push_back(process.pid);
  }
  // Comparing whole vectors makes order count: {10, 11} would fail the case that expects {11, 10}.
  EXPECT_EQ(pids, GetParam().expected_pids);
}

INSTANTIATE_TEST_SUITE_P(
    Snapshots, RekordboxLookupTest,
    testing::Values(
        LookupCase{"none_running", {{1, "explorer.exe"}, {2, "svchost.exe"}}, {}},
        LookupCase{"main_first_whatever_the_snapshot_order",
                   {{10, "rekordboxAgent.exe"}, {11, "rekordbox.exe"}},
                   {11, 10}},
        LookupCase{
            "main_in_capitals", {{10, "rekordboxAgent.exe"}, {12, "REKORDBOX.EXE"}}, {12, 10}},
        LookupCase{"only_a_helper", {{20, "rekordboxAgent.exe"}}, {20}},
        LookupCase{"probe_is_never_listed",
                   {{30, "rekordbox-probe.exe"}, {31, "RekordboxProbe"}, {32, "rekordbox.exe"}},
                   {32}},
        LookupCase{
            "own_process_is_skipped", {{kOwnPid, "rekordbox.exe"}, {40, "rekordbox.exe"}}, {40}},
        // Byte order of the original names: capitals sort before small letters, prefixes first.
        LookupCase{"helpers_by_byte_order",
                   {{50, "rekordbox_b.exe"}, {51, "Rekordbox_z.exe"}, {52, "rekordbox_"}},
                   {51, 52, 50}},
        LookupCase{"equal_names_keep_snapshot_order",
                   {{61, "rekordbox.exe"}, {60, "rekordbox.exe"}, {62, "rekordbox.exe"}},
                   {61, 60, 62}},
        // U+212A KELVIN SIGN lower-cases to "k".
        LookupCase{"full_unicode_lower_casing", {{70, "re\u212Aordbox.exe"}}, {70}}),
    [](const testing::TestParamInfo<LookupCase>& info) { return info.param.name; });

TEST(RekordboxLookup, KeepsTheOriginalNameAndTakesAFreshSnapshot) {
  platform::MemoryProcessList processes(kOwnPid);
  EXPECT_TRUE(find_rekordbox_processes(processes).empty());
  processes.add(7, "REKORDBOX.EXE");
  const auto found = find_rekordbox_processes(processes);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0], (RekordboxProcess{7, "REKORDBOX.EXE"}));
  // The same list object is queried again after the removal, so a result kept from the previous
  // call would fail here.
  processes.remove(7);
  EXPECT_TRUE(find_rekordbox_processes(processes).empty());
}

TEST(RekordboxLookup, LowerCasesUnicode) {
  EXPECT_EQ(lower_case_utf8("ÁRBOL Rekordbox"), "árbol rekordbox");
  // The byte 0xFF cannot occur in valid UTF-8; it comes back as EF BF BD, the encoding of U+FFFD.
  EXPECT_EQ(lower_case_utf8("\xff"), "\xef\xbf\xbd");
}

}  // namespace
}  // namespace talvora
