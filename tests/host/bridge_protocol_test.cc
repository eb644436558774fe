/*
 * Pins down which messages become requests and which are refused. Small builders put together a
 * Message, parse_request gets it with the list of operations allowed for that call, and the result
 * is either a Request equal to the expected one or nullopt. Accepting and refusing tests share the
 * same limit constants, so a length is tried at its last good value and again one past it. The
 * remaining tests cover the sentence that describes the accepted shapes, and the checks on
 * workspace identifiers and service origins.
 */
#include "bridge_protocol.h"

#include <gtest/gtest.h>

namespace brightloom::bridge {
namespace {

// A member whose value is text. The value is read as a C string and so ends at its first NUL; rows
// that need a computed std::string build the Member directly.
Member text(const char* name, const char* value) { return Member{name, std::string(value)}; }
// A member that is present but whose value is not text, such as {op: 1} or {adopt: true}. This
// differs from leaving the member out, and the refusing tests try both.
Member other(const char* name) { return Member{name, std::nullopt}; }
// The leading true marks the message as an object. Rows for other kinds of value build Message
// with false, and those are refused even when they carry members.
Message object(std::vector<Member> members) { return Message{true, std::move(members)}; }

// The operations allowed in the token tests. Notify is left out, which a later test uses to show a
// valid notification being refused.
constexpr std::string_view kBoth[] = {kLoadOperation, kStoreOperation};
constexpr const char* kWorkspace = "ws-0f6c2d4e-8a51-4b7e-9f0a-3c2b1d4e5f60";
constexpr const char* kOrigin = "https://cloud.fernhold.ph";
// Holds the same two constants that load() and store() send, so an expected request equals the
// parsed one only if workspace and origin each reach their own field.
const TokenOwner kOwner{kWorkspace, kOrigin};

// A complete load request with any extra members added after its three own ones. With no extras it
// is valid, so a refusal of load({...}) is down to what was added.
Message load(std::vector<Member> extra = {}) {
  std::vector<Member> members{text("op", "load"), text("workspace", kWorkspace), text("origin", kOrigin)};
  members.insert(members.end(), extra.begin(), extra.end());
  return object(std::move(members));
}

// The store counterpart of load(), which always has a token. Cases with a missing or non-text
// token have to be written out with object().
Message store(const char* token, std::vector<Member> extra = {}) {
  std::vector<Member> members{text("op", "store"), text("workspace", kWorkspace), text("origin", kOrigin),
                              text("token", token)};
  members.insert(members.end(), extra.begin(), extra.end());
  return object(std::move(members));
}

TEST(ParseRequest, AcceptsExactlyLoadAndStoreForAnOwner) {
  // The flag in LoadRequest records whether the message asked to adopt: a bare load() gives false,
  // and adopt with the value "earlier-item" gives true.
  EXPECT_EQ(parse_request(load(), kBoth), Request(LoadRequest{kOwner, false}));
  EXPECT_EQ(parse_request(load({text("adopt", "earlier-item")}), kBoth), Request(LoadRequest{kOwner, true}));
  EXPECT_EQ(parse_request(store("abc.def"), kBoth), Request(StoreRequest{kOwner, "abc.def"}));
  // Member order does not matter; an empty token is a request to remove the stored one.
  EXPECT_EQ(parse_request(object({text("token", ""), text("origin", kOrigin), text("op", "store"),
                                  text("workspace", kWorkspace)}),
                          kBoth),
            Request(StoreRequest{kOwner, ""}));
}

// The operations come from the manifest: one it does not list is refused
// however well formed.
TEST(ParseRequest, AnswersOnlyTheListedOperations) {
  // The same load() and store() shapes pass with kBoth, so the refusals below come from the list
  // alone. An empty list refuses even a valid load.
  constexpr std::string_view kLoadOnly[] = {kLoadOperation};
  EXPECT_EQ(parse_request(load(), kLoadOnly), Request(LoadRequest{kOwner, false}));
  EXPECT_EQ(parse_request(store("t"), kLoadOnly), std::nullopt);
  EXPECT_EQ(parse_request(load(), {}), std::nullopt);
}

TEST(ParseRequest, RefusesEverythingElse) {
  // The rows cover values that are not objects, missing members, members that are not text,
  // unknown operations, extra members and malformed owners. The last two rows show that parsing
  // also checks the form of the workspace and the origin, not just that they are there.
  const Message refused[] = {
      Message{false, {}},                                           // a string, number, null, array...
      Message{false, {text("op", "load")}},                         // an array-like value
      object({}),                                                   // {}
      object({text("op", "load")}),                                 // no owner
      object({text("op", "load"), text("workspace", kWorkspace)}),  // no origin
      object({text("op", "load"), text("origin", kOrigin)}),        // no workspace
      object({other("op"), text("workspace", kWorkspace), text("origin", kOrigin)}),         // {op: 1, ...}
      object({text("op", "LOAD"), text("workspace", kWorkspace), text("origin", kOrigin)}),  // case-sensitive
      object({text("op", "delete"), text("workspace", kWorkspace), text("origin", kOrigin)}),
      load({text("token", "x")}),                                                             // load takes no token
      load({other("extra")}),                                                                 // extra member
      load({text("adopt", "yes")}),                                                           // adopt has one value
      load({other("adopt")}),                                                                 // adopt: true
      object({text("op", "store"), text("workspace", kWorkspace), text("origin", kOrigin)}),  // no token
      object({text("op", "store"), text("workspace", kWorkspace), text("origin", kOrigin), other("token")}),
      object({text("op", "store"), text("workspace", kWorkspace), text("origin", kOrigin), text("value", "x")}),
      store("x", {text("extra", "y")}),
      store("x", {text("adopt", "earlier-item")}),  // only a load adopts
      object({text("op", "store"), other("workspace"), text("origin", kOrigin), text("token", "x")}),
      object({text("op", "store"), text("workspace", kWorkspace), other("origin"), text("token", "x")}),
      object({text("op", "store"), text("workspace", "ws 1"), text("origin", kOrigin), text("token", "x")}),
      object({text("op", "store"), text("workspace", kWorkspace), text("origin", "cloud.fernhold.ph"),
              text("token", "x")}),
  };
  for (const Message& message : refused) {
    EXPECT_EQ(parse_request(message, kBoth), std::nullopt);
  }
}

// Despite its name, this holds only the token and notification operations. The workspace
// operations have a list of their own, and a later test relies on "open" being absent here.
constexpr std::string_view kAll[] = {kLoadOperation, kStoreOperation, kNotifyOperation};

// Title and body are taken as std::string and put into Member directly, so that callers can pass
// texts built to an exact length.
Message notify(const char* topic, std::string title, std::string body) {
  return object(
      {text("op", "notify"), text("topic", topic), Member{"title", std::move(title)}, Member{"body", std::move(body)}});
}

TEST(ParseRequest, AcceptsANotificationOfAKnownTopicWithinItsLengths) {
  EXPECT_EQ(parse_request(notify("sync", "3 actions could not be sent", "Brightloom request failed with 503."), kAll),
            Request(NotifyRequest{"sync", "3 actions could not be sent", "Brightloom request failed with 503."}));
  // A title may stand without a body. The reverse, a body under an empty title, is refused in the
  // next test.
  EXPECT_EQ(parse_request(notify("sign-in", "Signed out", ""), kAll),
            Request(NotifyRequest{"sign-in", "Signed out", ""}));
  // An empty title withdraws the topic's notification.
  EXPECT_EQ(parse_request(notify("sync", "", ""), kAll), Request(NotifyRequest{"sync", "", ""}));
  // Both texts are exactly at their limits and must come back whole, neither refused nor
  // shortened. notify takes copies, so the same strings can serve in the expected request.
  std::string longest_title(kMaxNotificationTitle, 't');
  std::string longest_body(kMaxNotificationBody, 'b');
  EXPECT_EQ(parse_request(notify("sync", longest_title, longest_body), kAll),
            Request(NotifyRequest{"sync", longest_title, longest_body}));
  EXPECT_EQ(parse_request(notify("sync", "t", "b"), kBoth), std::nullopt) << "not a listed operation";
}

TEST(ParseRequest, RefusesEveryOtherNotification) {
  // kAll lists notify, so these refusals come from the topic, the lengths or the members and not
  // from the list. The two length rows are one character over the limits accepted above, each with
  // the other text kept short.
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

// The order matters to the ShapesAccepted test below, whose expected sentence names the operations
// in this same order.
constexpr std::string_view kWorkspaceOperations[] = {
    kOpenOperation,     kActiveOperation, kCommitOperation, kCommitPartOperation, kWindowOperation,
    kContentsOperation, kSweepOperation,  kExportOperation, kSearchOperation,     kPositionOperation};

// The workspace store's texts are only bounded here; their JSON is the
// database's to check.
TEST(ParseRequest, AcceptsTheWorkspaceStoresOperations) {
  // Plain spaces are not a JSON document, so accepting these two texts shows that only their
  // length is checked at this point.
  const std::string largest_change(kMaxWorkspaceChange, ' ');
  const std::string largest_keys(kMaxContentKeys, ' ');
  // Numbers arrive as decimal text and leave as integers: offset "999999999999999" with limit
  // "1000" becomes WindowRequest{999999999999999, 1000}. That offset has fifteen digits, the most
  // accepted, and 1000 is the largest window limit. The same row puts limit before op, so member
  // order is free here too.
  const struct {
    Message message;
    Request request;
  } accepted[] = {
      {object({text("op", "open")}), OpenWorkspaceRequest{}},
      {object({text("op", "sweep")}), SweepRequest{}},
      {object({text("op", "active")}), ActiveRequest{}},
      {object({text("op", "commit"), text("change", R"({"puts":[]})")}), CommitRequest{R"({"puts":[]})"}},
      {object({text("op", "commit"), Member{"change", largest_change}}), CommitRequest{largest_change}},
      {object({text("op", "commit"), text("change", "not json")}), CommitRequest{"not json"}},
      {object({text("op", "commitPart"), Member{"change", largest_change}}), CommitPartRequest{largest_change}},
      {object({text("op", "contents"), text("keys", R"(["k"])")}), ContentsRequest{R"(["k"])"}},
      {object({text("op", "contents"), Member{"keys", largest_keys}}), ContentsRequest{largest_keys}},
      {object({text("op", "export"), text("report", "{}")}), ExportRequest{"{}"}},
      {object({text("op", "export"), Member{"report", largest_change}}), ExportRequest{largest_change}},
      {object({text("op", "window"), text("offset", "0"), text("limit", "1")}), WindowRequest{0, 1}},
      {object({text("limit", "1000"), text("op", "window"), text("offset", "999999999999999")}),
       WindowRequest{999999999999999, 1000}},
      // A query's own limit is the database's to say in words.
      {object({text("op", "search"), text("query", "caf"), text("offset", "0"), text("limit", "100")}),
       SearchRequest{"caf", 0, 100}},
      {object({text("op", "search"), Member{"query", std::string(kMaxSearchText, 'a')}, text("offset", "5"),
               text("limit", "1")}),
       SearchRequest{std::string(kMaxSearchText, 'a'), 5, 1}},
      {object({text("op", "position"), text("id", "mail-1")}), PositionRequest{"mail-1"}},
  };
  for (const auto& c : accepted) EXPECT_EQ(parse_request(c.message, kWorkspaceOperations), c.request);
  // {op: "open"} was accepted just above with the workspace list, so only the change of list can
  // cause this refusal.
  EXPECT_EQ(parse_request(object({text("op", "open")}), kAll), std::nullopt) << "not a listed operation";
}

TEST(ParseRequest, RefusesEveryOtherWorkspaceMessage) {
  // Takes offset and limit as text, because the rows below are about spelling as much as value:
  // "01", "00", "-0", "1e3" and "0x10" would all pass a lenient number parser.
  auto window = [](const char* offset, const char* limit) {
    return object({text("op", "window"), text("offset", offset), text("limit", limit)});
  };
  // Except for "OPEN", which differs in case, the operations named here are listed in
  // kWorkspaceOperations, so those refusals come from the other members. Limits fail on both sides
  // of their range: 0 is too small and 1001 too large. The oversized texts are one character
  // longer than the largest ones accepted above.
  const Message refused[] = {
      object({text("op", "open"), text("workspace", kWorkspace)}),  // open takes nothing more
      object({text("op", "sweep"), text("keys", "[]")}),
      object({text("op", "active"), text("offset", "0")}),
      object({text("op", "OPEN")}),
      object({text("op", "commit")}),                   // no change
      object({text("op", "commit"), other("change")}),  // {change: {...}}: the page sends JSON text
      object({text("op", "commit"), text("record", "{}")}),
      object({text("op", "commit"), text("change", "{}"), text("extra", "")}),
      object({text("op", "commit"), Member{"change", std::string(kMaxWorkspaceChange + 1, ' ')}}),
      object({text("op", "commitPart"), Member{"change", std::string(kMaxWorkspaceChange + 1, ' ')}}),
      object({text("op", "commitPart"), other("change")}),
      object({text("op", "contents"), other("keys")}),
      object({text("op", "contents"), Member{"keys", std::string(kMaxContentKeys + 1, ' ')}}),
      object({text("op", "export"), other("report")}),
      object({text("op", "export"), Member{"report", std::string(kMaxWorkspaceChange + 1, ' ')}}),
      object({text("op", "window"), text("offset", "0")}),  // no limit
      object({text("op", "window"), text("offset", "0"), other("limit")}),
      object({text("op", "window"), text("offset", "0"), text("limit", "1"), text("extra", "")}),
      window("0", "0"),
      window("0", "1001"),
      window("0", "01"),
      window("0", "-1"),
      window("0", "1.5"),
      window("0", " 1"),
      window("0", ""),
      window("", "1"),
      window("00", "1"),
      window("-0", "1"),
      window("1e3", "1"),
      window("0x10", "1"),
      window("1000000000000000", "1"),  // 16 digits: beyond what a page counts to exactly
      object({text("op", "search"), text("offset", "0"), text("limit", "1")}),  // no query
      object({text("op", "search"), other("query"), text("offset", "0"), text("limit", "1")}),
      object({text("op", "search"), text("query", "a"), text("offset", "0"), text("limit", "0")}),
      object({text("op", "search"), Member{"query", std::string(kMaxSearchText + 1, 'a')}, text("offset", "0"),
              text("limit", "1")}),
      object({text("op", "search"), text("query", "a"), text("offset", "0"), text("limit", "1"), text("x", "")}),
      object({text("op", "position")}),
      object({text("op", "position"), other("id")}),
  };
  for (const Message& message : refused) {
    EXPECT_EQ(parse_request(message, kWorkspaceOperations), std::nullopt);
  }
}

TEST(ShapesAccepted, NamesEachOperationsShape) {
  // The adjacent literals join into one sentence, with ", " between the shapes and " or " before
  // the last. Names, sizes and ranges are compared as exact text, so adding or reordering an
  // operation, or rewording a limit, needs the same change here.
  EXPECT_EQ(shapes_accepted("workspaceStore", kWorkspaceOperations),
            R"(workspaceStore accepts {op: "open"}, {op: "active"}, )"
            R"({op: "commit", change: <JSON text of at most 16 MiB>}, )"
            R"({op: "commitPart", change: <JSON text of at most 16 MiB>}, )"
            R"({op: "window", offset: <decimal>, limit: <decimal from 1 to 1000>}, )"
            R"({op: "contents", keys: <JSON text of at most 1 MiB>}, {op: "sweep"}, )"
            R"({op: "export", report: <JSON text of at most 16 MiB>}, )"
            R"({op: "search", query: <text>, offset: <decimal>, limit: <decimal from 1 to 1000>} or )"
            R"({op: "position", id: <text>})");
}

TEST(TokenOwnerChecks, WorkspaceIdentifiers) {
  // Exactly 64 characters is the longest identifier accepted; the row with one more "a" makes 65
  // and is refused.
  const std::string longest(64, 'a');
  // The text is a std::string so that a row can hold a NUL. The last row passes its length, 5,
  // explicitly; otherwise the string would end after "ws-" and the NUL would never be tested.
  const struct {
    std::string text;
    bool valid;
  } cases[] = {
      {kWorkspace, true},
      {"ws-1", true},
      {longest, true},
      {longest + "a", false},  // no unbounded attribute values in the keyring
      {"", false},
      {"ws-1/..", false},
      {"ws 1", false},
      {"ws-ü", false},
      {std::string("ws-\0x", 5), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_workspace_id(c.text), c.valid) << c.text;
}

TEST(TokenOwnerChecks, ServiceOrigins) {
  // A valid origin here is an http or https scheme, a host and an optional port, with nothing
  // after them. Hosts may be names, IPv4 addresses or bracketed IPv6 addresses, and a bracket left
  // open is refused. A colon must be followed by digits: 8787 passes, while an empty port, "8a"
  // and the six digits of 123456 do not. The last row is 8 characters of scheme plus 248 of host,
  // which is too long at 256.
  const struct {
    std::string text;
    bool valid;
  } cases[] = {
      {"https://cloud.fernhold.ph", true},
      {"http://127.0.0.1:8787", true},
      {"http://localhost:9999", true},
      {"https://[::1]:8443", true},
      {"https://xn--bcher-kva.example", true},
      {"https://cloud.fernhold.ph/", false},  // an origin has no path
      {"https://cloud.fernhold.ph/offline", false},
      {"https://cloud.fernhold.ph?x", false},
      {"https://user@cloud.fernhold.ph", false},
      {"https://Cloud.Fernhold.ph", false},  // origins are serialised in lower case
      {"https://cloud.fernhold.ph:", false},
      {"https://cloud.fernhold.ph:123456", false},
      {"https://cloud.fernhold.ph:8a", false},
      {"https://", false},
      {"https://[::1", false},
      {"ftp://cloud.fernhold.ph", false},
      {"brightloom://localhost", false},
      {"null", false},
      {"", false},
      {"https://" + std::string(248, 'a'), false},  // 256 characters
  };
  for (const auto& c : cases) EXPECT_EQ(is_service_origin(c.text), c.valid) << c.text;
}

}  // namespace
}  // namespace brightloom::bridge
