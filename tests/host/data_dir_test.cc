/*
 * Checks how the web data directory is chosen, created and kept private. The path choice receives
 * its variable values as arguments, so those cases change nothing in the process environment. The
 * creation and permission tests work on real files in a scratch directory, which the fixture makes
 * before each test and removes after it.
 */
#include "data_dir.h"

#include <glib.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace brightloom {
namespace {

constexpr const char* kId = "ph.fernhold.groupware";

TEST(WebDataDirectory, FollowsXdgDataHomeThenHome) {
  struct Case {
    // Null stands for an unset variable and "" for one that is set but empty; the table holds both
    // because each must fall through to home.
    const char* xdg_data_home;
    const char* home;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"/data", "/home/ana", "/data/ph.fernhold.groupware"},
      {"/data/", "/home/ana", "/data/ph.fernhold.groupware"},
      {"/data", nullptr, "/data/ph.fernhold.groupware"},
      // A relative or empty XDG_DATA_HOME is not usable.
      {"relative/data", "/home/ana", "/home/ana/.local/share/ph.fernhold.groupware"},
      {"", "/home/ana", "/home/ana/.local/share/ph.fernhold.groupware"},
      {nullptr, "/home/ana", "/home/ana/.local/share/ph.fernhold.groupware"},
      {nullptr, "/home/ana/", "/home/ana/.local/share/ph.fernhold.groupware"},
      // No usable variable and no home: no directory at all.
      {nullptr, nullptr, std::nullopt},
      {nullptr, "", std::nullopt},
      {"relative/data", nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(web_data_directory(kId, c.xdg_data_home, c.home), c.expected)
        << (c.xdg_data_home ? c.xdg_data_home : "(unset)") << " / " << (c.home ? c.home : "(unset)");
  }
}

class EnsureDirectory : public ::testing::Test {
 protected:
  // GLib replaces the trailing XXXXXX with a unique suffix, so tests running at once don't share
  // files. The returned string belongs to the fixture and is freed in TearDown.
  void SetUp() override { scratch_ = g_dir_make_tmp("brightloom-data-dir-XXXXXX", nullptr); }
  void TearDown() override {
    std::error_code ignored;
    // The error_code overload reports failure without throwing, and it has to run before the
    // g_free below because it still reads the path.
    std::filesystem::remove_all(scratch_, ignored);
    g_free(scratch_);
  }
  std::string path(const char* rest) const { return std::string(scratch_) + "/" + rest; }
  gchar* scratch_ = nullptr;
};

TEST_F(EnsureDirectory, CreatesMissingParentsAndAcceptsAnExistingDirectory) {
  std::string nested = path("a/b/ph.fernhold.groupware");
  ASSERT_TRUE(ensure_directory(nested).ok());
  EXPECT_TRUE(g_file_test(nested.c_str(), G_FILE_TEST_IS_DIR));
  EXPECT_TRUE(ensure_directory(nested).ok());
}

TEST_F(EnsureDirectory, ReportsAPathThatCannotBeCreated) {
  // The temporary stream closes at the end of this statement, so a regular file already stands
  // where the next call needs a parent directory.
  std::ofstream(path("file")) << "not a directory";
  Result<std::string> created = ensure_directory(path("file/ph.fernhold.groupware"));
  ASSERT_FALSE(created.ok());
  EXPECT_NE(created.error().message.find(path("file/ph.fernhold.groupware")), std::string::npos);
}

TEST_F(EnsureDirectory, CreatesTheFolderPrivateAndNarrowsALooserOneWithEverythingInIt) {
  std::string fresh = path("fresh/ph.fernhold.groupware");
  ASSERT_TRUE(ensure_directory(fresh).ok());
  // The mask keeps only the nine rwx bits, so a set-group-ID bit inherited from the parent can't
  // fail the comparison.
  EXPECT_EQ(std::filesystem::status(fresh).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);

  // A folder left by an earlier build, with the modes a 022 umask gives.
  namespace fs = std::filesystem;
  std::string old = path("old");
  fs::create_directories(old + "/storage/nested");
  std::ofstream(old + "/cookies") << "c";
  std::ofstream(old + "/storage/nested/db") << "d";
  std::ofstream(old + "/private") << "p";
  fs::create_symlink("/etc/hostname", old + "/link");
  const struct {
    std::string entry;
    fs::perms before;
    fs::perms after;
  } cases[] = {
      {old, fs::perms(0755), fs::perms(0700)},
      {old + "/storage", fs::perms(0775), fs::perms(0700)},
      {old + "/storage/nested", fs::perms(0711), fs::perms(0700)},
      {old + "/cookies", fs::perms(0644), fs::perms(0600)},
      {old + "/storage/nested/db", fs::perms(0666), fs::perms(0600)},
      {old + "/private", fs::perms(0600), fs::perms(0600)},
  };
  // Modes are set explicitly because those from creation depend on the umask of whoever runs the
  // test.
  for (const auto& c : cases) fs::permissions(c.entry, c.before);
  auto target_before = fs::status("/etc/hostname").permissions();

  // The count is of entries changed, not visited: of the six in the table, "private" is already
  // 0600, which leaves five, and the link adds none.
  EXPECT_EQ(make_private(old), 5u);
  for (const auto& c : cases) EXPECT_EQ(fs::status(c.entry).permissions() & fs::perms::all, c.after) << c.entry;
  EXPECT_EQ(fs::status("/etc/hostname").permissions(), target_before) << "a link is not followed";
  EXPECT_EQ(make_private(old), 0u) << "nothing to say the second time";
}

}  // namespace
}  // namespace brightloom
