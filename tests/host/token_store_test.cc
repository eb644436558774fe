// Runs against a real Secret Service: start it through with_keyring.sh,
// which gives the test a private D-Bus session and a throw-away keyring.

#include "token_store.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brightloom {
namespace {

constexpr const char* kId = "ph.fernhold.groupware";

// Runs the main loop until `done` holds, or fails after ten seconds.
template <typename Done>
void spin_until(Done done) {
  gint64 deadline = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
  while (!done() && g_get_monotonic_time() < deadline) g_main_context_iteration(nullptr, TRUE);
  ASSERT_TRUE(done()) << "the secret store did not answer in time";
}

struct ToolOutput {
  std::string out;
  std::string err;
};

ToolOutput secret_tool(std::vector<const char*> arguments) {
  arguments.insert(arguments.begin(), "secret-tool");
  arguments.push_back(nullptr);
  gchar* out = nullptr;
  gchar* err = nullptr;
  g_spawn_sync(nullptr, const_cast<gchar**>(arguments.data()), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out,
               &err, nullptr, nullptr);
  ToolOutput result{out ? out : "", err ? err : ""};
  g_free(out);
  g_free(err);
  return result;
}

// How many items the keyring holds for the application, as secret-tool sees them.
int stored_items() {
  ToolOutput listing = secret_tool({"search", "--all", "application", kId});
  std::string all = listing.out + listing.err;
  int items = 0;
  for (std::size_t at = all.find("label = "); at != std::string::npos; at = all.find("label = ", at + 1)) ++items;
  return items;
}

const TokenOwner kAda{"ws-ada", "https://cloud.fernhold.ph"};

// What secret-tool finds for an owner: the attributes are what other programs see.
std::string looked_up(const TokenOwner& owner) {
  return secret_tool(
             {"lookup", "application", kId, "workspace", owner.workspace.c_str(), "origin", owner.origin.c_str()})
      .out;
}

// An item as an earlier build stored it: the application attribute alone.
void plant_earlier_item(const char* token) {
  std::string command = std::string("printf ") + token + " | secret-tool store --label=earlier application " + kId;
  gchar* argv[] = {const_cast<gchar*>("sh"), const_cast<gchar*>("-c"), const_cast<gchar*>(command.c_str()), nullptr};
  ASSERT_TRUE(
      g_spawn_sync(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
}

std::string earlier_item() { return secret_tool({"lookup", "application", kId}).out; }

std::string load(TokenStore& store, const TokenOwner& owner = kAda, bool adopt = false) {
  std::optional<std::string> token;
  store.load(owner, adopt, [&](Result<std::string> value) { token = value ? value.value() : "<failed>"; });
  spin_until([&] { return token.has_value(); });
  return token.value_or("<no answer>");
}

std::optional<Error> store_token(TokenStore& store, std::string value, const TokenOwner& owner = kAda) {
  bool answered = false;
  std::optional<Error> failure;
  store.store(owner, std::move(value), [&](std::optional<Error> error) {
    answered = true;
    failure = std::move(error);
  });
  spin_until([&] { return answered; });
  return failure;
}

class TokenStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { secret_tool({"clear", "application", kId}); }
  TokenStore store_{kId};
};

TEST_F(TokenStoreTest, LoadsEmptyWhenNothingIsStored) { EXPECT_EQ(load(store_), ""); }

TEST_F(TokenStoreTest, KeepsOneItemPerOwnerThatOthersFindByItsAttributes) {
  ASSERT_EQ(store_token(store_, "session-1"), std::nullopt);
  EXPECT_EQ(load(store_), "session-1");
  EXPECT_EQ(looked_up(kAda), "session-1");
  EXPECT_NE(secret_tool({"search", "application", kId}).out.find("session token for https://cloud.fernhold.ph"),
            std::string::npos);

  // Storing again, the same token or a new one, replaces the owner's item.
  ASSERT_EQ(store_token(store_, "session-1"), std::nullopt);
  ASSERT_EQ(store_token(store_, "session-2"), std::nullopt);
  EXPECT_EQ(stored_items(), 1);
  EXPECT_EQ(load(store_), "session-2");
}

TEST_F(TokenStoreTest, AnOwnerNeverReadsOrRemovesAnotherOwnersItem) {
  const TokenOwner others[] = {
      {"ws-bob", kAda.origin},                    // another workspace, same service
      {kAda.workspace, "http://127.0.0.1:9999"},  // same workspace, another service
  };
  ASSERT_EQ(store_token(store_, "ada-token"), std::nullopt);
  for (const TokenOwner& other : others) {
    EXPECT_EQ(load(store_, other), "") << other.workspace << " " << other.origin;
    EXPECT_EQ(load(store_, other, true), "") << "nothing to adopt: " << other.workspace << " " << other.origin;
    EXPECT_EQ(store_token(store_, "", other), std::nullopt);
    ASSERT_EQ(store_token(store_, "other-token", other), std::nullopt);
    EXPECT_EQ(load(store_, other), "other-token");
    EXPECT_EQ(load(store_), "ada-token");
  }
  EXPECT_EQ(stored_items(), 3);
}

TEST_F(TokenStoreTest, StoringEmptyRemovesTheItemAndSucceedsWhenThereIsNone) {
  ASSERT_EQ(store_token(store_, "session-3"), std::nullopt);
  EXPECT_EQ(store_token(store_, ""), std::nullopt);
  EXPECT_EQ(stored_items(), 0);
  EXPECT_EQ(load(store_), "");
  EXPECT_EQ(store_token(store_, ""), std::nullopt);
}

TEST_F(TokenStoreTest, AdoptsTheEarlierBuildsItemOnlyWhenAskedAndOnlyOnce) {
  plant_earlier_item("earlier-token");
  EXPECT_EQ(load(store_), "");
  EXPECT_EQ(earlier_item(), "earlier-token") << "a plain load leaves it alone";

  EXPECT_EQ(load(store_, kAda, true), "earlier-token");
  EXPECT_EQ(looked_up(kAda), "earlier-token") << "stored again with the owner's attributes";
  EXPECT_EQ(stored_items(), 1) << "and the earlier item removed";
  EXPECT_EQ(load(store_, TokenOwner{"ws-bob", kAda.origin}, true), "") << "nobody adopts it twice";
}

TEST_F(TokenStoreTest, AnswersInTheOrderOfTheCalls) {
  // Calls made back to back, without waiting: each load sees the store
  // before it, and the answers come back in call order.
  std::vector<std::string> answers;
  auto stored = [&](const char* name) {
    return [&answers, name](std::optional<Error> failure) { answers.push_back(failure ? "failed" : name); };
  };
  auto loaded = [&](Result<std::string> token) { answers.push_back("load:" + (token ? token.value() : "failed")); };
  store_.store(kAda, "first", stored("store first"));
  store_.load(kAda, false, loaded);
  store_.store(kAda, "second", stored("store second"));
  store_.load(kAda, false, loaded);
  store_.store(kAda, "", stored("remove"));
  store_.load(kAda, false, loaded);
  spin_until([&] { return answers.size() == 6; });
  EXPECT_EQ(answers,
            (std::vector<std::string>{"store first", "load:first", "store second", "load:second", "remove", "load:"}));
}

// With no secret store to talk to, load gives an empty token and store a failure.
TEST(TokenStoreUnreachable, LoadsEmptyAndFailsToStore) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        g_setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/brightloom-test-bus", TRUE);
        TokenStore store(kId);
        std::string token = load(store);
        std::optional<Error> failure = store_token(store, "never-kept");
        std::exit(token.empty() && failure.has_value() && failure->message.find("never-kept") == std::string::npos ? 0
                                                                                                                   : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace brightloom
