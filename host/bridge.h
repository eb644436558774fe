#pragma once

// The page bridge: the script message handler "sessionToken" through which
// the page loads and stores its session token, and nothing else.

#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "bridge_protocol.h"
#include "gobject_ptr.h"
#include "token_store.h"

namespace brightloom {

/// Registers the "sessionToken" handler on the web view's content manager
/// and answers it from the token store, but only while the view shows a
/// document of the page origin. Unregisters when destroyed.
class Bridge {
 public:
  /// Answers the `operations` the manifest lets the page call; a notify
  /// request goes to `on_notify` and is answered with nothing.
  Bridge(WebKitWebView* web_view, TokenStore& token_store, std::span<const std::string_view> operations,
         std::function<void(const bridge::NotifyRequest&)> on_notify = {});
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

 private:
  struct Watch;

  static gboolean on_message(WebKitUserContentManager* manager, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer data);
  static void on_load_changed(WebKitWebView* web_view, WebKitLoadEvent event, gpointer data);

  GObjectPtr<WebKitUserContentManager> content_manager_;
  TokenStore& token_store_;
  std::vector<std::string_view> operations_;
  std::function<void(const bridge::NotifyRequest&)> on_notify_;
  std::shared_ptr<Watch> watch_;
  SignalConnection message_connection_;
  SignalConnection load_connection_;
};

}  // namespace brightloom
