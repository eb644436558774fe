#include "bridge_protocol.h"

#include <gtest/gtest.h>

namespace brightloom::bridge {
namespace {

Member text(const char* name, const char* value) { return Member{name, std::string(value)}; }
Member other(const char* name) { return Member{name, std::nullopt}; }
Message object(std::vector<Member> members) { return Message{true, std::move(members)}; }

TEST(ParseRequest, AcceptsExactlyLoadAndStore) {
  EXPECT_EQ(parse_request(object({text("op", "load")})), Request(LoadRequest{}));
  EXPECT_EQ(parse_request(object({text("op", "store"), text("token", "abc.def")})), Request(StoreRequest{"abc.def"}));
  EXPECT_EQ(parse_request(object({text("token", "t"), text("op", "store")})), Request(StoreRequest{"t"}));
  // An empty token is a request to remove the stored one.
  EXPECT_EQ(parse_request(object({text("op", "store"), text("token", "")})), Request(StoreRequest{""}));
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
    EXPECT_EQ(parse_request(message), std::nullopt);
  }
}

}  // namespace
}  // namespace brightloom::bridge
