#include "glimmerbox/core/sync/sync_service.h"

#include <charconv>
#include <chrono>
#include <random>

#include "glimmerbox/base/log.h"
#include "glimmerbox/base/task_group.h"
#include "glimmerbox/base/uuid.h"
#include "glimmerbox/core/sync/sync_manager.h"
#include "glimmerbox/core/sync/sync_records.h"

namespace glimmerbox::core::sync {

namespace {

constexpr std::size_t kCommandCapacity = 16;
constexpr std::size_t kEventCapacity = 64;
// Chunks of one blob type in flight at once: while one is on the wire the next ones are sealed
// on the blocking pool and registered, so a cycle runs at the speed of the transfer rather than
// at the sum of its steps. Each holds its plaintext and ciphertext (a few MiB at most).
constexpr std::size_t kUploadsInFlight = 4;

std::shared_ptr<spdlog::logger> service_log() { return base::logger("glimmerbox_core::sync::service"); }

base::Clock::duration period_of(const SyncServiceConfig& config) {
  // The timer cannot run with a zero period: 0 is taken as one second.
  return std::chrono::seconds(std::max<std::uint64_t>(config.sync_interval_secs, 1));
}

// The ledger's keys of one blob type's chunks, and a chunk's note: its row ids as a JSON array.
std::string ledger_prefix(BlobType type) { return "sync:" + std::string(blob_type_name(type)) + ":"; }

std::string row_ids_note(const std::vector<std::int64_t>& ids) {
  std::string note = "[";
  for (std::int64_t id : ids) {
    if (note.size() > 1) note += ',';
    note += std::to_string(id);
  }
  return note + "]";
}

std::optional<std::vector<std::int64_t>> row_ids_of(std::string_view note) {
  if (note.size() < 2 || note.front() != '[' || note.back() != ']') return std::nullopt;
  std::vector<std::int64_t> ids;
  note = note.substr(1, note.size() - 2);
  while (!note.empty()) {
    const auto comma = note.find(',');
    const std::string_view number = note.substr(0, comma);
    std::int64_t id = 0;
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), id);
    if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
    ids.push_back(id);
    if (comma == std::string_view::npos) break;
    note.remove_prefix(comma + 1);
  }
  return ids;
}

bool coin_flip() {
  thread_local std::minstd_rand generator{std::random_device{}()};
  return (generator() & 1U) != 0;
}

}  // namespace

base::Task<SyncResult<void>> SyncServiceHandle::send(SyncCommand command) const {
  auto sending = commands_.send(std::move(command));
  base::Result<void> sent = co_await std::move(sending);
  if (!sent) co_return sync_fail(SyncErrorKind::kServer, "sync service not running");
  co_return SyncResult<void>();
}

base::Task<SyncResult<void>> SyncServiceHandle::trigger_sync() const {
  auto sending = send(SyncCommand{SyncCommand::Kind::kSyncNow, std::nullopt});
  co_return co_await std::move(sending);
}

base::Task<SyncResult<void>> SyncServiceHandle::stop() const {
  auto sending = send(SyncCommand{SyncCommand::Kind::kStop, std::nullopt});
  co_return co_await std::move(sending);
}

SyncService::SyncService(std::shared_ptr<SyncManager> manager, std::shared_ptr<SyncDataProvider> provider,
                         SyncServiceConfig config, base::Receiver<SyncCommand> commands,
                         base::Sender<SyncEvent> events, std::shared_ptr<UploadLedger> ledger)
    : manager_(std::move(manager)),
      provider_(std::move(provider)),
      config_(std::move(config)),
      commands_(std::move(commands)),
      events_(std::move(events)),
      ledger_(ledger ? std::move(ledger) : UploadLedger::in_memory()) {}

SyncService::Parts SyncService::make(std::shared_ptr<SyncManager> manager, std::shared_ptr<SyncDataProvider> provider,
                                     SyncServiceConfig config, std::shared_ptr<UploadLedger> ledger) {
  auto [command_sender, command_receiver] = base::make_channel<SyncCommand>(kCommandCapacity);
  auto [event_sender, event_receiver] = base::make_channel<SyncEvent>(kEventCapacity);
  auto service = std::make_unique<SyncService>(std::move(manager), std::move(provider), std::move(config),
                                               std::move(command_receiver), std::move(event_sender),
                                               std::move(ledger));
  return Parts{std::move(service), SyncServiceHandle(std::move(command_sender)), std::move(event_receiver)};
}

base::TaskHandle SyncService::start(std::unique_ptr<SyncService> service, base::Runtime& runtime) {
  return runtime.spawn(
      [](std::unique_ptr<SyncService> owned) -> base::Task<void> {
        auto running = owned->run();
        co_await std::move(running);
      }(std::move(service)),
      "sync upload service");
}

base::Task<void> SyncService::emit(SyncEvent event) {
  auto sending = events_.send(std::move(event));
  (void)co_await std::move(sending);  // a reader that is gone loses the event
}

base::Task<void> SyncService::run_cycle_reporting() {
  auto cycle = run_upload_cycle();
  SyncResult<void> done = co_await std::move(cycle);
  if (!done) {
    SyncEvent failed;
    failed.kind = SyncEvent::Kind::kCycleFailed;
    failed.error = done.error().display();
    auto emitting = emit(std::move(failed));
    co_await std::move(emitting);
  }
}

base::Task<void> SyncService::run() {
  base::Clock::duration period = period_of(config_);
  base::Deadline next_tick = base::Clock::now();  // the first tick is due at once
  if (config_.sync_on_start && config_.enabled) {
    auto cycle = run_cycle_reporting();
    co_await std::move(cycle);
  }
  bool commands_open = true;
  for (;;) {
    std::optional<SyncCommand> command;
    bool tick = false;
    if (commands_open) {
      // A due tick and a waiting command: either may go first, the other comes next pass.
      const bool tick_due = base::Clock::now() >= next_tick;
      if (tick_due && coin_flip()) {
        tick = true;
      } else {
        auto receiving = commands_.recv_until(next_tick);
        std::optional<std::optional<SyncCommand>> received = co_await std::move(receiving);
        if (!received) {
          tick = true;
        } else if (!*received) {
          commands_open = false;  // no sender left: only the timer drives cycles now
          continue;
        } else {
          command = std::move(**received);
        }
      }
    } else {
      auto sleeping = base::sleep_until(next_tick);
      co_await std::move(sleeping);
      tick = true;
    }

    if (tick) {
      next_tick += period;  // anchored: late ticks come one per pass until caught up
      if (config_.enabled && !paused_) {
        auto cycle = run_cycle_reporting();
        co_await std::move(cycle);
      }
      continue;
    }
    switch (command->kind) {
      case SyncCommand::Kind::kSyncNow: {
        auto cycle = run_cycle_reporting();
        co_await std::move(cycle);
        break;
      }
      case SyncCommand::Kind::kPause:
        paused_ = true;
        break;
      case SyncCommand::Kind::kResume:
        paused_ = false;
        break;
      case SyncCommand::Kind::kUpdateConfig:
        if (command->config) {
          if (period_of(*command->config) != period) {
            period = period_of(*command->config);
            next_tick = base::Clock::now();
          }
          config_ = std::move(*command->config);
        }
        break;
      case SyncCommand::Kind::kStop: {
        // Refused from here on: a SyncNow sent after the stop must fail, not sit unread in the
        // queue until the service object happens to be destroyed.
        commands_.close();
        auto emitting = emit(SyncEvent{SyncEvent::Kind::kStopped});
        co_await std::move(emitting);
        co_return;
      }
    }
  }
}

// The chunks of one blob type in one cycle, shared by its upload workers.
struct SyncService::UploadRun {
  BlobType type;
  std::vector<PendingBlob>& pending;
  std::vector<std::optional<SyncResult<UploadedBlob>>> outcomes;  // per chunk, once its upload ended
  std::vector<std::size_t> sizes;                                 // per chunk: plaintext bytes
  std::vector<std::string> keys;                                  // per chunk: its ledger entry
  std::size_t next_to_start = 0;
  std::size_t next_to_report = 0;
  bool reporting = false;  // a worker is marking and reporting finished chunks
};

// Each worker takes the next chunk not yet started and uploads it. Whichever worker finds the
// oldest unreported chunk done reports it and every done chunk after it, so that marks and
// Progress events keep the provider's order whatever order the uploads end in. The workers
// share `run` and the counters on the cycle's strand: they interleave only at their awaits.
base::Task<void> SyncService::upload_worker(UploadRun& run, std::uint64_t& uploaded, std::uint64_t& bytes,
                                            std::uint64_t& errors) {
  const std::size_t total = run.pending.size();
  while (run.next_to_start < total) {
    const std::size_t n = run.next_to_start++;
    PendingBlob& blob = run.pending[n];
    // Each chunk's bytes are let go once it is sent, not when the whole list is done.
    run.sizes[n] = blob.data.size();
    run.keys[n] = ledger_prefix(run.type) + base::random_uuid_v4();
    auto uploading = manager_->upload_blob(std::move(blob.data), run.type, blob.time_start, blob.time_end,
                                           std::move(blob.search_text),
                                           UploadRecord{ledger_, run.keys[n], row_ids_note(blob.row_ids)});
    blob.data = std::string();
    blob.search_text.reset();
    run.outcomes[n] = co_await std::move(uploading);
    if (run.reporting) continue;  // the worker that is reporting will come to it
    run.reporting = true;
    while (run.next_to_report < total && run.outcomes[run.next_to_report]) {
      const std::size_t at = run.next_to_report++;
      SyncResult<UploadedBlob>& blob_id = *run.outcomes[at];
      if (!blob_id) {
        service_log()->error("failed to upload blob: {}", blob_id.error().display());
        ++errors;
        continue;
      }
      ++uploaded;
      bytes += run.sizes[at];
      auto marking = provider_->mark_synced(run.type, run.pending[at], std::move(blob_id->blob_id));
      SyncResult<void> marked = co_await std::move(marking);
      // An unmarked chunk stays in the ledger: the next cycle marks its rows.
      if (!marked) service_log()->error("failed to mark blob as synced: {}", marked.error().display());
      if (marked) ledger_->erase(run.keys[at]);
      SyncEvent progress;
      progress.kind = SyncEvent::Kind::kProgress;
      progress.current = at + 1;
      progress.total = total;
      progress.bytes_uploaded = bytes;
      auto reporting = emit(std::move(progress));
      co_await std::move(reporting);
    }
    run.reporting = false;
  }
}

base::Task<bool> SyncService::settle_earlier_uploads(BlobType type, std::uint64_t& uploaded) {
  bool settled = true;
  for (UploadLedger::Entry& entry : ledger_->with_prefix(ledger_prefix(type))) {
    auto confirming = manager_->confirm_upload(entry.blob_id);
    SyncResult<UploadedBlob> confirmed = co_await std::move(confirming);
    if (!confirmed) {
      if (refused_by_service(confirmed.error())) {
        ledger_->erase(entry.key);  // never stored: its rows are still pending
      } else {
        service_log()->error("failed to settle an earlier upload: {}", confirmed.error().display());
        settled = false;
      }
      continue;
    }
    std::optional<std::vector<std::int64_t>> ids = row_ids_of(entry.note);
    if (!ids) {
      ledger_->erase(entry.key);
      continue;
    }
    PendingBlob blob;
    blob.row_ids = std::move(*ids);
    auto marking = provider_->mark_synced(type, blob, std::move(entry.blob_id));
    SyncResult<void> marked = co_await std::move(marking);
    if (!marked) {
      service_log()->error("failed to mark blob as synced: {}", marked.error().display());
      settled = false;
      continue;
    }
    ledger_->erase(entry.key);
    ++uploaded;
  }
  co_return settled;
}

base::Task<SyncResult<void>> SyncService::run_upload_cycle() {
  const auto started = base::Clock::now();
  auto checking = manager_->is_unlocked();
  if (!co_await std::move(checking)) co_return sync_fail(SyncErrorKind::kKey, "sync not initialized");
  auto announcing = emit(SyncEvent{SyncEvent::Kind::kCycleStarted});
  co_await std::move(announcing);

  const SyncServiceConfig config = config_;
  std::uint64_t uploaded = 0;
  std::uint64_t bytes = 0;
  std::uint64_t errors = 0;
  for (BlobType type : config.blob_types) {
    auto settling = settle_earlier_uploads(type, uploaded);
    if (!co_await std::move(settling)) continue;  // those rows may be in the cloud already
    auto collecting = provider_->get_pending_data(type, config.batch_limit);
    SyncResult<std::vector<PendingBlob>> pending = co_await std::move(collecting);
    if (!pending) co_return sync_fail(std::move(pending.error()));
    UploadRun run{type, *pending, std::vector<std::optional<SyncResult<UploadedBlob>>>(pending->size()),
                  std::vector<std::size_t>(pending->size()), std::vector<std::string>(pending->size())};
    std::vector<base::Task<void>> workers;
    for (std::size_t i = 0; i < std::min(kUploadsInFlight, pending->size()); ++i) {
      workers.push_back(upload_worker(run, uploaded, bytes, errors));
    }
    auto uploading = base::when_all(std::move(workers));
    base::Result<std::vector<std::monostate>> done = co_await std::move(uploading);
    if (!done) co_return sync_fail(SyncErrorKind::kServer, done.error().message);
  }
  SyncEvent completed;
  completed.kind = SyncEvent::Kind::kCycleCompleted;
  completed.blobs_uploaded = uploaded;
  completed.bytes_uploaded = bytes;
  completed.errors = errors;
  completed.duration_secs = std::chrono::duration<double>(base::Clock::now() - started).count();
  auto finishing = emit(std::move(completed));
  co_await std::move(finishing);
  co_return SyncResult<void>();
}

}  // namespace glimmerbox::core::sync
