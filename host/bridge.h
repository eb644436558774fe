#pragma once

// The page bridge: the script message handlers through which the page loads
// and stores its session token ("sessionToken"), asks for desktop
// notifications ("notify") and reads and writes its workspace
// ("workspaceStore"), and nothing else.

#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bridge_protocol.h"
#include "gobject_ptr.h"
#include "manifest.h"
#include "token_store.h"
#include "workspace_store.h"

namespace brightloom {

/// Registers the manifest's handlers on the web view's content manager and
/// answers each from the token store, the notifications or the workspace
/// store, but only while the view shows a document of the page origin.
/// Unregisters them when destroyed.
class Bridge {
 public:
  /// Each of `handlers` answers its operations; a notify request goes to
  /// `on_notify` and is answered with nothing. A workspace store's answer
  /// is a string (JSON text, or an export's path); its failure rejects the
  /// page's promise with the store's words.
  Bridge(WebKitWebView* web_view, TokenStore& token_store, WorkspaceStore& workspace_store,
         std::span<const PageHandler> handlers, std::function<void(const bridge::NotifyRequest&)> on_notify = {});
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

 private:
  struct Watch;
  class Reply;
  // One registered handler; the signal's data, so it stays where it is.
  struct Handler {
    Bridge* bridge = nullptr;
    std::string name;
    std::vector<std::string_view> operations;
    std::string refused_origin;
    std::string refused_shape;
    SignalConnection connection;
  };

  static gboolean on_message(WebKitUserContentManager* manager, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer data);
  static void on_load_changed(WebKitWebView* web_view, WebKitLoadEvent event, gpointer data);
  void answer(const Handler& handler, JSCValue* value, Reply& reply);
  void ask_workspace_store(const Handler& handler, bridge::Request& request, Reply& reply);

  GObjectPtr<WebKitUserContentManager> content_manager_;
  TokenStore& token_store_;
  WorkspaceStore& workspace_store_;
  std::function<void(const bridge::NotifyRequest&)> on_notify_;
  std::shared_ptr<Watch> watch_;
  std::vector<std::unique_ptr<Handler>> handlers_;
  SignalConnection load_connection_;
};

}  // namespace brightloom
