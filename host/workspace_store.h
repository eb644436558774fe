#pragma once

// The workspace store: the page's workspace in the database of
// workspace_database.h, worked on by one thread of its own. Everything the
// page asks of it runs there strictly in the order it was asked, so a read
// sees every commit asked before it; the answers come back on the main
// context of the thread that made the store, in the same order. While no
// question waits, the worker builds what the search index still lacks, a
// step at a time, so that a question waits at most for one step.

#include <glib.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "gobject_ptr.h"
#include "result.h"
#include "workspace_database.h"

namespace brightloom {

/// "brightloom-groupware-diagnostics-<ms since the epoch>.json".
std::string diagnostics_file_name(std::int64_t milliseconds_since_epoch);

/// The time as the page writes times: "2026-01-05T14:02:33.070Z".
std::string iso_time(std::int64_t milliseconds_since_epoch);

/// The user's download folder, or ~/Downloads when the desktop names none.
std::string download_folder();

/// Runs the workspace's database on a worker thread. Main thread only.
class WorkspaceStore {
 public:
  /// Gets the answer (JSON text, the export's path) or why there is none.
  using Answer = std::function<void(Result<std::string> answer)>;

  /// Starts the worker, which opens `folder`/workspace.sqlite3 at once (see
  /// WorkspaceDatabase::open), so that the page's first question finds it
  /// open. Without a folder every question is answered with why.
  explicit WorkspaceStore(std::optional<std::string> folder, WorkspaceDatabase::Options options = {});
  /// Runs every job asked for so far, however many, then closes the
  /// database in order and ends the worker; the main loop is not needed
  /// for it. Answers not delivered yet are left on the main context, which
  /// delivers them if it runs again; so each callback must hold only what
  /// it can check is still there.
  ~WorkspaceStore();
  WorkspaceStore(const WorkspaceStore&) = delete;
  WorkspaceStore& operator=(const WorkspaceStore&) = delete;

  /// Each runs its WorkspaceDatabase call on the worker and hands the
  /// answer to `done` on the main context.
  void open(Answer done);
  void commit(std::string change, Answer done);
  void commit_part(std::string change, Answer done);
  void window(std::uint64_t offset, std::uint32_t limit, Answer done);
  void contents(std::string keys, Answer done);
  void active(Answer done);
  void sweep(Answer done);
  void search(std::string query, std::uint64_t offset, std::uint32_t limit, Answer done);
  void position(std::string id, Answer done);
  /// The file goes to the download folder, named by the time of asking.
  void export_diagnostics(std::string report, Answer done);

 private:
  struct Delivery;
  struct Job {
    std::function<Result<std::string>(WorkspaceDatabase&)> work;
    // Made on the main thread, so that the callback it holds is only ever
    // destroyed there.
    std::unique_ptr<Delivery> delivery;
  };

  void submit(std::function<Result<std::string>(WorkspaceDatabase&)> work, Answer done);
  void run(const std::optional<std::string>& folder, WorkspaceDatabase::Options options);
  void deliver(std::unique_ptr<Delivery> delivery);

  GMainContextPtr context_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  bool closing_ = false;
  std::thread worker_;
};

}  // namespace brightloom
