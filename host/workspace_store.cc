#include "workspace_store.h"

#include <cstdio>
#include <utility>

#include "callback_guard.h"

namespace brightloom {

std::string diagnostics_file_name(std::int64_t milliseconds_since_epoch) {
  return "brightloom-groupware-diagnostics-" + std::to_string(milliseconds_since_epoch) + ".json";
}

std::string iso_time(std::int64_t milliseconds_since_epoch) {
  using DateTimePtr = CPtr<GDateTime, g_date_time_unref>;
  DateTimePtr time(g_date_time_new_from_unix_utc(milliseconds_since_epoch / 1000));
  GCharPtr seconds(g_date_time_format(time.get(), "%Y-%m-%dT%H:%M:%S"));
  char milliseconds[8];
  std::snprintf(milliseconds, sizeof milliseconds, ".%03dZ", static_cast<int>(milliseconds_since_epoch % 1000));
  return std::string(seconds.get()) + milliseconds;
}

std::string download_folder() {
  if (const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD)) return folder;
  GCharPtr fallback(g_build_filename(g_get_home_dir(), "Downloads", nullptr));
  return fallback.get();
}

// One answer on its way to the main context; the idle source that carries
// it owns it and frees it, callback and all, on that context.
struct WorkspaceStore::Delivery {
  Answer done;
  Result<std::string> answer = Error{"the workspace store did not answer"};

  static gboolean on_idle(gpointer data) {
    auto* delivery = static_cast<Delivery*>(data);
    run_guarded("answering the workspace store's caller", [&] { delivery->done(std::move(delivery->answer)); });
    return G_SOURCE_REMOVE;
  }
  static void free(gpointer data) { std::unique_ptr<Delivery> owned(static_cast<Delivery*>(data)); }
};

WorkspaceStore::WorkspaceStore(std::optional<std::string> folder, WorkspaceDatabase::Options options)
    : context_(g_main_context_ref_thread_default()),
      worker_([this, folder = std::move(folder), options] { run(folder, options); }) {}

WorkspaceStore::~WorkspaceStore() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  wake_.notify_one();
  worker_.join();
}

void WorkspaceStore::open(Answer done) {
  submit([](WorkspaceDatabase& database) { return database.open_answer(); }, std::move(done));
}

void WorkspaceStore::commit(std::string change, Answer done) {
  submit([change = std::move(change)](WorkspaceDatabase& database) { return database.commit(change); },
         std::move(done));
}

void WorkspaceStore::commit_part(std::string change, Answer done) {
  submit([change = std::move(change)](WorkspaceDatabase& database) { return database.hold_part(change); },
         std::move(done));
}

void WorkspaceStore::window(std::uint64_t offset, std::uint32_t limit, Answer done) {
  submit([offset, limit](WorkspaceDatabase& database) { return database.window(offset, limit); }, std::move(done));
}

void WorkspaceStore::contents(std::string keys, Answer done) {
  submit([keys = std::move(keys)](WorkspaceDatabase& database) { return database.contents(keys); }, std::move(done));
}

void WorkspaceStore::active(Answer done) {
  submit([](WorkspaceDatabase& database) { return database.active(); }, std::move(done));
}

void WorkspaceStore::sweep(Answer done) {
  submit([](WorkspaceDatabase& database) { return database.sweep(); }, std::move(done));
}

void WorkspaceStore::search(std::string query, std::uint64_t offset, std::uint32_t limit, Answer done) {
  submit([query = std::move(query), offset,
          limit](WorkspaceDatabase& database) { return database.search(query, offset, limit); },
         std::move(done));
}

void WorkspaceStore::position(std::string id, Answer done) {
  submit([id = std::move(id)](WorkspaceDatabase& database) { return database.position(id); }, std::move(done));
}

void WorkspaceStore::export_diagnostics(std::string report, Answer done) {
  // Where and under what name are settled when asked, on the main thread:
  // GLib reads the desktop's folder settings once, and not thread-safely.
  // The file is named by the time it is written, and the report says the same time.
  std::string folder = download_folder();
  const std::int64_t now = g_get_real_time() / 1000;
  std::string name = diagnostics_file_name(now);
  submit([report = std::move(report), folder = std::move(folder), name = std::move(name), at = iso_time(now)](
             WorkspaceDatabase& database) { return database.export_diagnostics(report, folder, name, at); },
         std::move(done));
}

void WorkspaceStore::submit(std::function<Result<std::string>(WorkspaceDatabase&)> work, Answer done) {
  auto delivery = std::make_unique<Delivery>();
  delivery->done = std::move(done);
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(Job{std::move(work), std::move(delivery)});
  }
  wake_.notify_one();
}

// The worker: opens the database, then runs the jobs one at a time until
// the store closes and none is left. Between jobs, while none waits, it
// builds the search index a step at a time; a close leaves the rest for the
// next run, which goes on where this one stopped.
void WorkspaceStore::run(const std::optional<std::string>& folder, WorkspaceDatabase::Options options) {
  std::optional<WorkspaceDatabase> database;
  run_guarded("opening the workspace database", [&] { database.emplace(WorkspaceDatabase::open(folder, options)); });
  bool indexing = database.has_value();
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      if (indexing && jobs_.empty() && !closing_) {
        lock.unlock();
        indexing = false;
        run_guarded("building the search index", [&] {
          Result<bool> more = database->index_step();
          if (!more) std::fprintf(stderr, "%s\n", more.error().message.c_str());
          indexing = more && more.value();
        });
        continue;
      }
      wake_.wait(lock, [this] { return closing_ || !jobs_.empty(); });
      if (jobs_.empty()) break;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    if (database) {
      run_guarded("working on the workspace database", [&] { job.delivery->answer = job.work(*database); });
    }
    deliver(std::move(job.delivery));
  }
  if (database) database->close();
}

void WorkspaceStore::deliver(std::unique_ptr<Delivery> delivery) {
  GSourcePtr source(g_idle_source_new());
  g_source_set_priority(source.get(), G_PRIORITY_DEFAULT);
  g_source_set_callback(source.get(), Delivery::on_idle, delivery.release(), Delivery::free);
  g_source_attach(source.get(), context_.get());
}

}  // namespace brightloom
