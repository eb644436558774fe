#include "bridge_protocol.h"

#include <gtest/gtest.h>

namespace brightloom::bridge {
namespace {

Member text(const char* name, const char* value) { return Member{name, std::string(value)}; }
Member other(const char* name) { return Member{name, std::nullopt}; }
Message object(std::vector<Member> members) { return Message{true, std::move(members)}; }

constexpr std::string_view kBoth[] = {kLoadOperation, kStoreOperation};

TEST(ParseRequest, AcceptsExactlyLoadAndStore) {
  EXPECT_EQ(parse_request(object({text("op", "load")}), kBoth), Request(LoadRequest{}));
  EXPECT_EQ(parse_request(object({text("op", "store"), text("token", "abc.def")}), kBoth),
            Request(StoreRequest{"abc.def"}));
  EXPECT_EQ(parse_request(object({text("token", "t"), text("op", "store")}), kBoth), Request(StoreRequest{"t"}));
  // An empty token is a request to remove the stored one.
  EXPECT_EQ(parse_request(object({text("op", "store"), text("token", "")}), kBoth), Request(StoreRequest{""}));
}

// The operations come from the manifest: one it does not list is refused
// however well formed.
TEST(ParseRequest, AnswersOnlyTheListedOperations) {
  constexpr std::string_view kLoadOnly[] = {kLoadOperation};
  EXPECT_EQ(parse_request(object({text("op", "load")}), kLoadOnly), Request(LoadRequest{}));
  EXPECT_EQ(parse_request(object({text("op", "store"), text("token", "t")}), kLoadOnly), std::nullopt);
  EXPECT_EQ(parse_request(object({text("op", "load")}), {}), std::nullopt);
}

TEST(ParseRequest, RefusesEverythingElse) {
  const Message refused[] = {
      Message{false, {}},                                 // a string, number, null, array...
      Message{false, {text("op", "load")}},               // an array-like value
      object({}),                                         // {}
      object({other("op")}),                              // {op: 1}
      object({text("op", "LOAD")}),                       // operations are case-sensitive
      object({text("op", "delete")}),                     // unknown operation
      object({text("op", "load"), text("token", "x")}),   // load takes no token
      object({text("op", "load"), other("extra")}),       // extra member
      object({text("op", "store")}),                      // missing token
      object({text("op", "store"), other("token")}),      // token not a string (number, null, object)
      object({text("op", "store"), text("value", "x")}),  // wrong member name
      object({text("op", "store"), text("token", "x"), text("extra", "y")}),
      object({text("Op", "load")}),
  };
  for (const Message& message : refused) {
    EXPECT_EQ(parse_request(message, kBoth), std::nullopt);
  }
}

constexpr std::string_view kAll[] = {kLoadOperation, kStoreOperation, kNotifyOperation};

Message notify(const char* topic, std::string title, std::string body) {
  return object(
      {text("op", "notify"), text("topic", topic), Member{"title", std::move(title)}, Member{"body", std::move(body)}});
}

TEST(ParseRequest, AcceptsANotificationOfAKnownTopicWithinItsLengths) {
  EXPECT_EQ(parse_request(notify("sync", "3 actions could not be sent", "Brightloom request failed with 503."), kAll),
            Request(NotifyRequest{"sync", "3 actions could not be sent", "Brightloom request failed with 503."}));
  EXPECT_EQ(parse_request(notify("sign-in", "Signed out", ""), kAll),
            Request(NotifyRequest{"sign-in", "Signed out", ""}));
  // An empty title withdraws the topic's notification.
  EXPECT_EQ(parse_request(notify("sync", "", ""), kAll), Request(NotifyRequest{"sync", "", ""}));
  std::string longest_title(kMaxNotificationTitle, 't');
  std::string longest_body(kMaxNotificationBody, 'b');
  EXPECT_EQ(parse_request(notify("sync", longest_title, longest_body), kAll),
            Request(NotifyRequest{"sync", longest_title, longest_body}));
  EXPECT_EQ(parse_request(notify("sync", "t", "b"), kBoth), std::nullopt) << "not a listed operation";
}

TEST(ParseRequest, RefusesEveryOtherNotification) {
  const Message refused[] = {
      notify("mail", "t", "b"),  // unknown topic
      notify("SYNC", "t", "b"),  // topics are case-sensitive
      notify("sync", std::string(kMaxNotificationTitle + 1, 't'), "b"),
      notify("sync", "t", std::string(kMaxNotificationBody + 1, 'b')),
      notify("sync", "", "a body without a title"),
      object({text("op", "notify"), text("topic", "sync"), text("title", "t")}),  // no body
      object({text("op", "notify"), text("topic", "sync"), other("title"), text("body", "b")}),
      object({text("op", "notify"), other("topic"), text("title", "t"), text("body", "b")}),
      object({text("op", "notify"), text("topic", "sync"), text("title", "t"), text("text", "b")}),
      object({text("op", "notify"), text("topic", "sync"), text("title", "t"), text("body", "b"), text("icon", "x")}),
  };
  for (const Message& message : refused) {
    EXPECT_EQ(parse_request(message, kAll), std::nullopt);
  }
}

}  // namespace
}  // namespace brightloom::bridge
