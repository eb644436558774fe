#include "bridge.h"

#include <jsc/jsc.h>

#include <string>

#include "bridge_protocol.h"
#include "page_origin.h"

namespace brightloom {
namespace {

constexpr const char* kRefusedOrigin = "sessionToken is only available to the application page";
constexpr const char* kRefusedShape =
    R"(sessionToken accepts {op: "load", workspace, origin}, {op: "store", workspace, origin, token: <string>})"
    R"( or {op: "notify", topic, title, body})";
constexpr const char* kNoAnswer = "sessionToken could not answer";

// One reply to one message. Whatever path a message takes, it is answered
// exactly once: explicitly, or with an error when the handle is dropped.
class ReplyHandle {
 public:
  ReplyHandle(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(GObjectPtr<JSCContext>::ref(context)) {}
  ReplyHandle(ReplyHandle&& other) noexcept
      : reply_(std::exchange(other.reply_, nullptr)), context_(std::move(other.context_)) {}
  ReplyHandle& operator=(ReplyHandle&&) = delete;
  ReplyHandle(const ReplyHandle&) = delete;
  ReplyHandle& operator=(const ReplyHandle&) = delete;
  ~ReplyHandle() {
    if (reply_ != nullptr) fail(kNoAnswer);
  }

  void return_string(const std::string& text) {
    auto value = GObjectPtr<JSCValue>::adopt(jsc_value_new_string(context_.get(), text.c_str()));
    return_value(value.get());
  }

  // The page's promise resolves with undefined: a store that succeeded has
  // nothing to tell.
  void return_nothing() {
    auto value = GObjectPtr<JSCValue>::adopt(jsc_value_new_undefined(context_.get()));
    return_value(value.get());
  }

  void fail(const char* message) {
    if (reply_ == nullptr) return;
    webkit_script_message_reply_return_error_message(reply_, message);
    release();
  }

 private:
  void return_value(JSCValue* value) {
    if (reply_ == nullptr) return;
    webkit_script_message_reply_return_value(reply_, value);
    release();
  }

  void release() {
    webkit_script_message_reply_unref(reply_);
    reply_ = nullptr;
  }

  WebKitScriptMessageReply* reply_;
  GObjectPtr<JSCContext> context_;
};

// Reduces a posted value to its plain-object members, as the rules see it.
bridge::Message message_from_value(JSCValue* value) {
  bridge::Message message;
  message.is_plain_object = jsc_value_is_object(value) && !jsc_value_is_array(value) && !jsc_value_is_function(value) &&
                            !jsc_value_is_array_buffer(value) && !jsc_value_is_typed_array(value);
  if (!message.is_plain_object) return message;
  gchar** names = jsc_value_object_enumerate_properties(value);
  for (gchar** name = names; name != nullptr && *name != nullptr; ++name) {
    bridge::Member member{*name, std::nullopt};
    auto property = GObjectPtr<JSCValue>::adopt(jsc_value_object_get_property(value, *name));
    if (property && jsc_value_is_string(property.get())) {
      GCharPtr text(jsc_value_to_string(property.get()));
      member.text = text.get();
    }
    message.members.push_back(std::move(member));
  }
  g_strfreev(names);
  return message;
}

}  // namespace

// What the bridge knows about the document in the web view. Shared with
// pending replies, which may outlive the Bridge.
struct Bridge::Watch {
  GWeakPtr<WebKitWebView> web_view;
  // The URI of the document that last committed: the one the view shows,
  // whose script posts the messages. The view's current URI is not it: that
  // changes to the target of a navigation as soon as the load starts, and a
  // load may end without ever replacing the document (cancelled, or turned
  // into a download), leaving the old document in place.
  std::string committed_uri;

  bool page_is_trusted() const { return web_view && is_page_origin(committed_uri); }
};

Bridge::Bridge(WebKitWebView* web_view, TokenStore& token_store, std::span<const std::string_view> operations,
               std::function<void(const bridge::NotifyRequest&)> on_notify)
    : content_manager_(GObjectPtr<WebKitUserContentManager>::ref(webkit_web_view_get_user_content_manager(web_view))),
      token_store_(token_store),
      operations_(operations.begin(), operations.end()),
      on_notify_(std::move(on_notify)),
      watch_(std::make_shared<Watch>()) {
  watch_->web_view = GWeakPtr<WebKitWebView>(web_view);

  std::string name(bridge::kHandlerName);
  webkit_user_content_manager_register_script_message_handler_with_reply(content_manager_.get(), name.c_str(), nullptr);
  std::string signal = "script-message-with-reply-received::" + name;
  message_connection_ = connect_signal(content_manager_.get(), signal.c_str(), on_message, this);
  load_connection_ = connect_signal(web_view, "load-changed", on_load_changed, this);
}

Bridge::~Bridge() {
  message_connection_.disconnect();
  std::string name(bridge::kHandlerName);
  webkit_user_content_manager_unregister_script_message_handler(content_manager_.get(), name.c_str());
}

void Bridge::on_load_changed(WebKitWebView* web_view, WebKitLoadEvent event, gpointer data) {
  // Only a commit replaces the document. Until then the one shown keeps
  // running, and keeps its trust or its lack of it.
  if (event != WEBKIT_LOAD_COMMITTED) return;
  auto* self = static_cast<Bridge*>(data);
  const char* uri = webkit_web_view_get_uri(web_view);
  self->watch_->committed_uri = uri != nullptr ? uri : "";
}

gboolean Bridge::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                            gpointer data) {
  auto* self = static_cast<Bridge*>(data);
  ReplyHandle handle(reply, jsc_value_get_context(value));

  // Any other document (a page the main frame was sent to, a document in
  // the middle of replacing ours) is refused before the message is read,
  // so it can neither read nor change the token.
  if (!self->watch_->page_is_trusted()) {
    handle.fail(kRefusedOrigin);
    return TRUE;
  }

  std::optional<bridge::Request> request = bridge::parse_request(message_from_value(value), self->operations_);
  if (!request) {
    handle.fail(kRefusedShape);
    return TRUE;
  }

  if (const auto* notify = std::get_if<bridge::NotifyRequest>(&*request)) {
    if (self->on_notify_) self->on_notify_(*notify);
    handle.return_nothing();
  } else if (auto* load = std::get_if<bridge::LoadRequest>(&*request)) {
    std::weak_ptr<Watch> watch = self->watch_;
    self->token_store_.load(
        std::move(load->owner), load->adopt_earlier_item,
        [watch, handle = std::make_shared<ReplyHandle>(std::move(handle))](Result<std::string> token) {
          // The store may take a while; the answer goes out only if our page is
          // still the one in the view.
          auto alive = watch.lock();
          if (!alive || !alive->page_is_trusted()) {
            handle->fail(kRefusedOrigin);
          } else if (!token) {
            handle->fail(("the keyring could not be read: " + token.error().message).c_str());
          } else {
            handle->return_string(token.value());
          }
        });
  } else {
    auto& store = std::get<bridge::StoreRequest>(*request);
    self->token_store_.store(std::move(store.owner), std::move(store.token),
                             [handle = std::make_shared<ReplyHandle>(std::move(handle))](std::optional<Error> failure) {
                               if (failure) {
                                 handle->fail(("the session token could not be stored: " + failure->message).c_str());
                               } else {
                                 handle->return_nothing();
                               }
                             });
  }
  return TRUE;
}

}  // namespace brightloom
