// The secret stores: every backend keeps, replaces and forgets by key; on Linux the file fallback
// is readable by the user alone and only ever replaced whole, and the Secret Service is used when
// one answers.
#include "secrets/secret_store.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace talvora::secrets {
namespace {

std::string loaded(SecretStore& store, const std::string& key) {
  auto secret = store.load(key);
  EXPECT_TRUE(secret) << secret.error().message;
  return secret && *secret ? **secret : "<none>";
}

// Save, load, overwrite and erase, with keys that differ only where a naive join would not.
void expect_round_trips(SecretStore& store) {
  const std::string one = broadcast_secret_key("http://h:8000", "/live", "dj ü");
  const std::string two = broadcast_secret_key("http://h:8000", "/live dj", "ü");
  ASSERT_NE(one, two);
  EXPECT_EQ(loaded(store, one), "<none>");
  ASSERT_TRUE(store.save(one, "first"));
  ASSERT_TRUE(store.save(two, "pässwörd \"quoted\"\n"));
  EXPECT_EQ(loaded(store, one), "first");
  ASSERT_TRUE(store.save(one, "second"));
  EXPECT_EQ(loaded(store, one), "second");
  EXPECT_EQ(loaded(store, two), "pässwörd \"quoted\"\n");
  ASSERT_TRUE(store.erase(one));
  EXPECT_EQ(loaded(store, one), "<none>");
  EXPECT_EQ(loaded(store, two), "pässwörd \"quoted\"\n");
  EXPECT_TRUE(store.erase(one)) << "erasing what is not there is fine";
  ASSERT_TRUE(store.erase(two));
}

TEST(SecretStore, MemoryRoundTrips) {
  MemorySecretStore store;
  expect_round_trips(store);
}

#ifdef _WIN32

// The Credential Manager (Wine implements it for the test).
TEST(SecretStore, CredentialManagerRoundTrips) {
  auto store = user_secret_store();
  EXPECT_STREQ(store->kind(), "credential-manager");
  expect_round_trips(*store);
}

#else

namespace fs = std::filesystem;

class SecretFile : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("talvora-secrets-" + std::to_string(getpid()));
    fs::remove_all(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  static unsigned mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 0777;
  }

  fs::path folder_;
};

TEST_F(SecretFile, RoundTripsInAPrivateFileAndFolder) {
  const fs::path file = folder_ / "nested" / "secrets.json";
  auto store = file_secret_store(file);
  expect_round_trips(*store);
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(file.parent_path()), 0700u);
}

// A file found readable by others is replaced by a private one, never written in place: a link
// to the old file still holds its old content, and no temporary file is left behind.
TEST_F(SecretFile, ReplacedWholeAndNeverWidened) {
  fs::create_directories(folder_);
  const fs::path file = folder_ / "secrets.json";
  std::ofstream(file) << R"({"kept": "old"})";
  fs::permissions(file, fs::perms(0644));
  fs::create_hard_link(file, folder_ / "old-link");

  auto store = file_secret_store(file);
  ASSERT_TRUE(store->save("new", "secret"));
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(loaded(*store, "kept"), "old");
  EXPECT_EQ(loaded(*store, "new"), "secret");
  std::ifstream old(folder_ / "old-link");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(old), {}), R"({"kept": "old"})");
  int entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder_)) ++entries;
  EXPECT_EQ(entries, 2) << "secrets.json and old-link only";
}

// A damaged file is an error naming the file, never quoting it, and is not overwritten.
TEST_F(SecretFile, DamagedFileIsAnErrorWithoutItsContent) {
  fs::create_directories(folder_);
  const fs::path file = folder_ / "secrets.json";
  std::ofstream(file) << "hunter2 not json";
  auto store = file_secret_store(file);
  for (const Error& error :
       {store->load("k").error(), store->save("k", "v").error(), store->erase("k").error()}) {
    EXPECT_NE(error.message.find(file.string()), std::string::npos) << error.message;
    EXPECT_EQ(error.message.find("hunter2"), std::string::npos) << error.message;
  }
}

// Without a Secret Service (no bus named, or one that does not answer) the user's store is the
// file beside the application's data.
TEST_F(SecretFile, UserStoreFallsBackToTheDataFolder) {
  const char* kept_bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::string bus = kept_bus ? kept_bus : "";
  const char* kept_data = std::getenv("XDG_DATA_HOME");
  const std::string data = kept_data ? kept_data : "";
  setenv("XDG_DATA_HOME", folder_.c_str(), 1);
  for (const char* address : {static_cast<const char*>(nullptr), "unix:path=/nonexistent/bus"}) {
    if (address) {
      setenv("DBUS_SESSION_BUS_ADDRESS", address, 1);
    } else {
      unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    auto store = user_secret_store();
    ASSERT_TRUE(store->save("k", address ? "with a dead bus" : "without a bus"));
    EXPECT_STREQ(store->kind(), "file");
    EXPECT_EQ(mode_of(folder_ / "com.talvora.app" / "secrets.json"), 0600u);
    EXPECT_EQ(loaded(*file_secret_store(folder_ / "com.talvora.app" / "secrets.json"), "k"),
              address ? "with a dead bus" : "without a bus");
  }
  kept_bus ? setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1)
           : unsetenv("DBUS_SESSION_BUS_ADDRESS");
  kept_data ? setenv("XDG_DATA_HOME", data.c_str(), 1) : unsetenv("XDG_DATA_HOME");
}

// Through a real Secret Service: secret_service_keyring.sh runs this on a private session bus with
// a keyring daemon of its own, so that the user's keyring is never touched.
TEST(SecretService, RoundTripsThroughTheService) {
  if (std::getenv("TALVORA_PRIVATE_KEYRING") == nullptr) {
    GTEST_SKIP() << "needs the private keyring of secret_service_keyring.sh";
  }
  auto store = user_secret_store();
  expect_round_trips(*store);
  EXPECT_STREQ(store->kind(), "secret-service");
  const char* data = std::getenv("XDG_DATA_HOME");
  ASSERT_NE(data, nullptr);
  EXPECT_FALSE(fs::exists(fs::path(data) / "com.talvora.app" / "secrets.json"))
      << "the service answered: no file";
}

#endif

}  // namespace
}  // namespace talvora::secrets
