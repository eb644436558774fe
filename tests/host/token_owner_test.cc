// The keyring item's attributes: whose a token is, and which item an earlier
// build left for the whole desktop account.

#include <gtest/gtest.h>

#include "token_store.h"

namespace brightloom {
namespace {

constexpr const char* kId = "ph.fernhold.groupware";

TEST(TokenAttributes, NameTheApplicationTheWorkspaceAndTheOrigin) {
  EXPECT_EQ(token_attributes(kId, TokenOwner{"ws-1", "https://cloud.fernhold.ph"}),
            (Attributes{{"application", kId}, {"workspace", "ws-1"}, {"origin", "https://cloud.fernhold.ph"}}));
  // The label is for people: it names the service, never the workspace.
  EXPECT_EQ(token_label(TokenOwner{"ws-1", "http://127.0.0.1:8787"}),
            "Brightloom Groupware session token for http://127.0.0.1:8787");
}

TEST(TokenAttributes, OnlyAnItemWithTheApplicationAloneIsAnEarlierBuilds) {
  const struct {
    const char* what;
    Attributes attributes;
    bool earlier;
  } cases[] = {
      {"earlier build, or secret-tool by hand", {{"application", kId}}, true},
      {"with the store's own schema name",
       {{"xdg:schema", "org.freedesktop.Secret.Generic"}, {"application", kId}},
       true},
      {"this build's", token_attributes(kId, TokenOwner{"ws-1", "https://cloud.fernhold.ph"}), false},
      {"workspace without origin", {{"application", kId}, {"workspace", "ws-1"}}, false},
      {"origin without workspace", {{"application", kId}, {"origin", "https://cloud.fernhold.ph"}}, false},
      {"another application's", {{"application", "org.example.other"}}, false},
      {"another program's extra attribute", {{"application", kId}, {"user", "ada"}}, false},
      {"no application", {}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_earlier_item(kId, c.attributes), c.earlier) << c.what;
}

}  // namespace
}  // namespace brightloom
