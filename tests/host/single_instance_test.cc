/*
 * Checks two things tied to a workspace folder: the application id derived from its path, and the
 * lock taken inside it. The id tests pass made-up paths to application_id_for_workspace and look
 * only at the returned text. The lock tests use a real temporary folder, new for each test, and
 * read which alternative lock_workspace returns: a WorkspaceLock, a WorkspaceBusy or an Error. The
 * folder stays locked while a WorkspaceLock holds it, so the order in which the results are kept
 * and replaced matters.
 */
#include "single_instance.h"

#include <gio/gio.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

namespace brightloom {
namespace {

constexpr const char* kId = "ph.fernhold.groupware";
const std::optional<std::string> kDefault = "/home/ana/.local/share/ph.fernhold.groupware";

TEST(ApplicationId, IsThePlainIdentifierOnlyForTheDefaultWorkspace) {
  struct Case {
    std::optional<std::string> directory;
    std::optional<std::string> default_directory;
    bool plain;
  };
  const Case cases[] = {
      {kDefault, kDefault, true},
      // Other spellings of the default folder are the same workspace.
      {"/home/ana/.local/share/ph.fernhold.groupware/", kDefault, true},
      {"/home/ana//.local/share/./ph.fernhold.groupware", kDefault, true},
      // No folder at all: the engine's own location, one per user like the default.
      {std::nullopt, kDefault, true},
      {std::nullopt, std::nullopt, true},
      // Any other folder is another workspace.
      {"/tmp/e2e-1/data/ph.fernhold.groupware", kDefault, false},
      {"/home/ana/.local/share/ph.fernhold.groupware-old", kDefault, false},
      {"/home/bob/.local/share/ph.fernhold.groupware", kDefault, false},
      {"/data/ph.fernhold.groupware", std::nullopt, false},
  };
  for (const Case& c : cases) {
    std::string id = application_id_for_workspace(kId, c.directory, c.default_directory);
    SCOPED_TRACE(c.directory.value_or("(none)"));
    EXPECT_TRUE(g_application_id_is_valid(id.c_str())) << id;
    if (c.plain) {
      EXPECT_EQ(id, kId);
    } else {
      EXPECT_TRUE(id.starts_with("ph.fernhold.groupware.workspace_")) << id;
      // Another workspace's id is the prefix plus exactly 16 characters, however long the folder's
      // path is, so a long path cannot make the id too long for GApplication.
      EXPECT_EQ(id.size(), std::string_view("ph.fernhold.groupware.workspace_").size() + 16) << id;
    }
  }
}

TEST(ApplicationId, IsStableForOneFolderAndDiffersBetweenFolders) {
  std::set<std::string> ids;
  for (const char* folder : {"/tmp/a/ph.fernhold.groupware", "/tmp/b/ph.fernhold.groupware",
                             "/tmp/A/ph.fernhold.groupware", "/0/ph.fernhold.groupware"}) {
    std::string id = application_id_for_workspace(kId, std::string(folder), kDefault);
    // A trailing slash must not change the id, while the set below shows that a difference in case
    // alone, /tmp/a against /tmp/A, must.
    EXPECT_EQ(application_id_for_workspace(kId, std::string(folder) + "/", kDefault), id) << folder;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 4u);
}

class WorkspaceLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gchar* made = g_dir_make_tmp("workspace-lock-XXXXXX", nullptr);
    ASSERT_NE(made, nullptr);
    directory_ = made;
    g_free(made);
  }
  void TearDown() override { std::filesystem::remove_all(directory_); }
  std::string directory_;
};

TEST_F(WorkspaceLockTest, IsHeldByOneOpenAtATimeAndFreedWhenReleased) {
  auto first = lock_workspace(directory_);
  ASSERT_TRUE(std::holds_alternative<WorkspaceLock>(first));
  EXPECT_TRUE(std::get<WorkspaceLock>(first).held());
  // A lock belongs to one open of the file, so a second open is refused even
  // from the same process, as it is from another one.
  auto second = lock_workspace(directory_);
  ASSERT_TRUE(std::holds_alternative<WorkspaceBusy>(second));
  EXPECT_EQ(std::get<WorkspaceBusy>(second).directory, directory_);
  EXPECT_EQ(busy_report("Brightloom Groupware", std::get<WorkspaceBusy>(second)),
            "Brightloom Groupware is already running with the workspace in " + directory_ +
                ". Switch to its window, or close it before starting Brightloom Groupware again.");

  // Assigning an empty WorkspaceLock makes the held one give up the folder, although the variable
  // itself is still in scope.
  first = WorkspaceLock();
  EXPECT_TRUE(std::holds_alternative<WorkspaceLock>(lock_workspace(directory_)));
}

TEST_F(WorkspaceLockTest, ReportsAFolderItCannotUse) {
  // A missing folder is not created on demand: it gives an Error, distinct from WorkspaceBusy,
  // that names the lock file's path.
  auto lock = lock_workspace(directory_ + "/missing");
  ASSERT_TRUE(std::holds_alternative<Error>(lock));
  EXPECT_NE(std::get<Error>(lock).message.find("/missing/workspace.lock"), std::string::npos);
}

}  // namespace
}  // namespace brightloom
