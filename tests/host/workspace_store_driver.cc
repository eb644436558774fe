// Drives the workspace database with the page's messages as the bridge
// takes them, one per line on standard input, and writes each answer on a
// line of standard output. The page tests run one table of operations
// through this and through their in-memory stand-in of the store, so the
// stand-in cannot drift from what the host answers.
//
// A message is its members as pairs of base64 tokens, name then value
// ("op" among them), separated by spaces; an answer is "ok <base64>" or
// "error <base64 message>". Usage: workspace_store_driver <folder>

#include <glib.h>

#include <cstdio>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "bridge_protocol.h"
#include "gobject_ptr.h"
#include "manifest.h"
#include "workspace_database.h"

namespace {

using brightloom::Result;
using brightloom::WorkspaceDatabase;
namespace bridge = brightloom::bridge;

std::string decoded(const std::string& token) {
  gsize length = 0;
  brightloom::GFreePtr<guchar> bytes(g_base64_decode(token.c_str(), &length));
  return {reinterpret_cast<const char*>(bytes.get()), length};
}

std::string encoded(const std::string& text) {
  brightloom::GCharPtr base64(g_base64_encode(reinterpret_cast<const guchar*>(text.data()), text.size()));
  return base64.get();
}

Result<std::string> answer(WorkspaceDatabase& database, const bridge::Request& request, const std::string& folder) {
  if (std::holds_alternative<bridge::OpenWorkspaceRequest>(request)) return database.open_answer();
  if (const auto* commit = std::get_if<bridge::CommitRequest>(&request)) return database.commit(commit->change);
  if (const auto* part = std::get_if<bridge::CommitPartRequest>(&request)) return database.hold_part(part->change);
  if (const auto* window = std::get_if<bridge::WindowRequest>(&request)) {
    return database.window(window->offset, window->limit);
  }
  if (const auto* contents = std::get_if<bridge::ContentsRequest>(&request)) return database.contents(contents->keys);
  if (std::holds_alternative<bridge::ActiveRequest>(request)) return database.active();
  if (std::holds_alternative<bridge::SweepRequest>(request)) return database.sweep();
  if (const auto* search = std::get_if<bridge::SearchRequest>(&request)) {
    return database.search(search->query, search->offset, search->limit);
  }
  if (const auto* position = std::get_if<bridge::PositionRequest>(&request)) return database.position(position->id);
  if (const auto* report = std::get_if<bridge::ExportRequest>(&request)) {
    return database.export_diagnostics(report->report, folder, "export.json");
  }
  return brightloom::Error{"not an operation of the workspace store"};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: workspace_store_driver <folder>\n";
    return 2;
  }
  const std::string folder = argv[1];
  auto manifest = brightloom::build_manifest();
  if (!manifest) {
    std::cerr << manifest.error().message << '\n';
    return 1;
  }
  std::vector<std::string_view> operations;
  for (const auto& handler : manifest.value().security.page_commands) {
    if (handler.name == bridge::kWorkspaceStoreHandler)
      operations.assign(handler.operations.begin(), handler.operations.end());
  }
  WorkspaceDatabase database = WorkspaceDatabase::open(folder, {});
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream tokens(line);
    bridge::Message message{.is_plain_object = true, .members = {}};
    std::string name;
    std::string value;
    while (tokens >> name >> value) message.members.push_back({decoded(name), decoded(value)});
    std::optional<bridge::Request> request = bridge::parse_request(message, operations);
    Result<std::string> result =
        request ? answer(database, *request, folder)
                : Result<std::string>(brightloom::Error{"workspaceStore refused the message's shape"});
    if (result) {
      std::cout << "ok " << encoded(result.value()) << std::endl;
    } else {
      std::cout << "error " << encoded(result.error().message) << std::endl;
    }
  }
  return 0;
}
