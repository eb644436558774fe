#include "bridge.h"

#include <jsc/jsc.h>

#include <string>
#include <utility>

#include "bridge_protocol.h"
#include "callback_guard.h"
#include "page_origin.h"

namespace brightloom {
namespace {

constexpr const char* kNoAnswer = "the host could not answer";

using ReplyPtr = CPtr<WebKitScriptMessageReply, webkit_script_message_reply_unref>;

// Reduces a posted value to its plain-object members, as the rules see it.
bridge::Message message_from_value(JSCValue* value) {
  bridge::Message message;
  message.is_plain_object = jsc_value_is_object(value) && !jsc_value_is_array(value) && !jsc_value_is_function(value) &&
                            !jsc_value_is_array_buffer(value) && !jsc_value_is_typed_array(value);
  if (!message.is_plain_object) return message;
  GStrvPtr names(jsc_value_object_enumerate_properties(value));
  for (gchar** name = names.get(); name != nullptr && *name != nullptr; ++name) {
    bridge::Member member{*name, std::nullopt};
    auto property = GObjectPtr<JSCValue>::adopt(jsc_value_object_get_property(value, *name));
    if (property && jsc_value_is_string(property.get())) {
      GCharPtr text(jsc_value_to_string(property.get()));
      member.text = text.get();
    }
    message.members.push_back(std::move(member));
  }
  return message;
}

}  // namespace

// One reply to one message. Whatever path a message takes, it is answered
// exactly once: explicitly, or with an error when the handle is dropped.
class Bridge::Reply {
 public:
  Reply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(GObjectPtr<JSCContext>::ref(context)) {}
  Reply(Reply&& other) noexcept = default;
  Reply& operator=(Reply&&) = delete;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply() { fail(kNoAnswer); }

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

  void fail(const char* message) noexcept {
    if (!reply_) return;
    webkit_script_message_reply_return_error_message(reply_.get(), message);
    reply_.reset();
  }

 private:
  void return_value(JSCValue* value) {
    if (!reply_) return;
    webkit_script_message_reply_return_value(reply_.get(), value);
    reply_.reset();
  }

  ReplyPtr reply_;
  GObjectPtr<JSCContext> context_;
};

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

Bridge::Bridge(WebKitWebView* web_view, TokenStore& token_store, WorkspaceStore& workspace_store,
               std::span<const PageHandler> handlers, std::function<void(const bridge::NotifyRequest&)> on_notify)
    : content_manager_(GObjectPtr<WebKitUserContentManager>::ref(webkit_web_view_get_user_content_manager(web_view))),
      token_store_(token_store),
      workspace_store_(workspace_store),
      on_notify_(std::move(on_notify)),
      watch_(std::make_shared<Watch>()) {
  watch_->web_view = GWeakPtr<WebKitWebView>(web_view);

  for (const PageHandler& page_handler : handlers) {
    auto& handler = handlers_.emplace_back(std::make_unique<Handler>());
    handler->bridge = this;
    handler->name = page_handler.name;
    handler->operations.assign(page_handler.operations.begin(), page_handler.operations.end());
    handler->refused_origin = handler->name + " is only available to the application page";
    handler->refused_shape = bridge::shapes_accepted(handler->name, handler->operations);
    webkit_user_content_manager_register_script_message_handler_with_reply(content_manager_.get(),
                                                                           handler->name.c_str(), nullptr);
    std::string signal = "script-message-with-reply-received::" + handler->name;
    handler->connection = connect_signal(content_manager_.get(), signal.c_str(), on_message, handler.get());
  }
  load_connection_ = connect_signal(web_view, "load-changed", on_load_changed, this);
}

Bridge::~Bridge() {
  for (const auto& handler : handlers_) {
    handler->connection.disconnect();
    webkit_user_content_manager_unregister_script_message_handler(content_manager_.get(), handler->name.c_str());
  }
}

void Bridge::on_load_changed(WebKitWebView* web_view, WebKitLoadEvent event, gpointer data) {
  // Only a commit replaces the document. Until then the one shown keeps
  // running, and keeps its trust or its lack of it.
  if (event != WEBKIT_LOAD_COMMITTED) return;
  auto* self = static_cast<Bridge*>(data);
  const char* uri = webkit_web_view_get_uri(web_view);
  // A new document whose address could not be kept is trusted by nobody:
  // the one before may have been the page, and this one is not it.
  if (!run_guarded("following the page's loads", [&] { self->watch_->committed_uri = uri != nullptr ? uri : ""; })) {
    self->watch_->committed_uri.clear();
  }
}

gboolean Bridge::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                            gpointer data) {
  const auto* handler = static_cast<const Handler*>(data);
  Reply answer_to(reply, jsc_value_get_context(value));
  if (!run_guarded("answering the page's message", [&] { handler->bridge->answer(*handler, value, answer_to); })) {
    answer_to.fail(kNoAnswer);
  }
  return TRUE;
}

void Bridge::answer(const Handler& handler, JSCValue* value, Reply& reply) {
  // Any other document (a page the main frame was sent to, a document in
  // the middle of replacing ours) is refused before the message is read,
  // so it can neither read nor change the token.
  if (!watch_->page_is_trusted()) return reply.fail(handler.refused_origin.c_str());

  std::optional<bridge::Request> request = bridge::parse_request(message_from_value(value), handler.operations);
  if (!request) return reply.fail(handler.refused_shape.c_str());

  if (const auto* notify = std::get_if<bridge::NotifyRequest>(&*request)) {
    if (on_notify_) on_notify_(*notify);
    reply.return_nothing();
  } else if (auto* load = std::get_if<bridge::LoadRequest>(&*request)) {
    std::weak_ptr<Watch> watch = watch_;
    token_store_.load(std::move(load->owner), load->adopt_earlier_item,
                      [watch, refused = handler.refused_origin,
                       reply = std::make_shared<Reply>(std::move(reply))](Result<std::string> token) {
                        // The store may take a while; the answer goes out only if our page is
                        // still the one in the view.
                        auto alive = watch.lock();
                        if (!alive || !alive->page_is_trusted()) {
                          reply->fail(refused.c_str());
                        } else if (!token) {
                          reply->fail(("the keyring could not be read: " + token.error().message).c_str());
                        } else {
                          reply->return_string(token.value());
                        }
                      });
  } else if (auto* store = std::get_if<bridge::StoreRequest>(&*request)) {
    token_store_.store(std::move(store->owner), std::move(store->token),
                       [reply = std::make_shared<Reply>(std::move(reply))](std::optional<Error> failure) {
                         if (failure) {
                           reply->fail(("the session token could not be stored: " + failure->message).c_str());
                         } else {
                           reply->return_nothing();
                         }
                       });
  } else {
    ask_workspace_store(handler, *request, reply);
  }
}

void Bridge::ask_workspace_store(const Handler& handler, bridge::Request& request, Reply& reply) {
  // The workspace goes only to our page: an answer that comes once the view
  // shows another document is withheld, as the token is.
  WorkspaceStore::Answer done = [watch = std::weak_ptr<Watch>(watch_), refused = handler.refused_origin,
                                 reply = std::make_shared<Reply>(std::move(reply))](Result<std::string> answer) {
    auto alive = watch.lock();
    if (!alive || !alive->page_is_trusted()) {
      reply->fail(refused.c_str());
    } else if (!answer) {
      reply->fail(answer.error().message.c_str());
    } else {
      reply->return_string(answer.value());
    }
  };
  if (std::holds_alternative<bridge::OpenWorkspaceRequest>(request)) {
    workspace_store_.open(std::move(done));
  } else if (auto* commit = std::get_if<bridge::CommitRequest>(&request)) {
    workspace_store_.commit(std::move(commit->change), std::move(done));
  } else if (auto* part = std::get_if<bridge::CommitPartRequest>(&request)) {
    workspace_store_.commit_part(std::move(part->change), std::move(done));
  } else if (const auto* window = std::get_if<bridge::WindowRequest>(&request)) {
    workspace_store_.window(window->offset, window->limit, std::move(done));
  } else if (auto* contents = std::get_if<bridge::ContentsRequest>(&request)) {
    workspace_store_.contents(std::move(contents->keys), std::move(done));
  } else if (std::holds_alternative<bridge::ActiveRequest>(request)) {
    workspace_store_.active(std::move(done));
  } else if (std::holds_alternative<bridge::SweepRequest>(request)) {
    workspace_store_.sweep(std::move(done));
  } else if (auto* search = std::get_if<bridge::SearchRequest>(&request)) {
    workspace_store_.search(std::move(search->query), search->offset, search->limit, std::move(done));
  } else if (auto* position = std::get_if<bridge::PositionRequest>(&request)) {
    workspace_store_.position(std::move(position->id), std::move(done));
  } else {
    workspace_store_.export_diagnostics(std::move(std::get<bridge::ExportRequest>(request).report), std::move(done));
  }
}

}  // namespace brightloom
