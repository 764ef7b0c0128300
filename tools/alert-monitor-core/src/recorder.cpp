/*
 * Takes records from the calling threads and appends them to a file on one background thread, so a
 * slow disk does not hold up the callers. `record` formats the line, asks the byte limit for room
 * under the mutex, queues the line and wakes the writer. The writer takes the whole queue at once,
 * writes outside the mutex and gives bytes back line by line. The first open or write error sets
 * `failed` for good; later records are then only counted. `close` lets the queue drain up to a
 * time limit and reports received minus written.
 */
#include "alert_monitor_core/recorder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "alert_monitor_core/log.hpp"
#include "alert_monitor_core/safe_open.hpp"

namespace alert_monitor {

namespace {

constexpr std::string_view kTarget = "alert_monitor_core::recorder";

struct Item {
  std::chrono::system_clock::time_point received;
  std::string line;
};

// What a queued item holds of the queue's limit.
std::size_t queue_bytes(const Item& item) { return sizeof(Item) + item.line.size(); }

}  // namespace

// Changes plain counters without locking, so the caller holds the queue's mutex. `now` is passed
// in, which lets a test drive the warning interval.
RecordQueueLimit::Admission RecordQueueLimit::admit(std::size_t bytes,
                                                    std::chrono::steady_clock::time_point now) {
  // `bytes` is compared first so that the unsigned subtraction cannot wrap. With a limit of 1000
  // and 600 queued, 400 more are accepted and 401 are not.
  if (bytes <= max_bytes_ && queued_ <= max_bytes_ - bytes) {
    queued_ += bytes;
    return {.accepted = true, .warning = std::nullopt};
  }
  ++dropped_;
  ++unreported_;
  Admission out;
  if (!last_warning_) {
    out.warning = fmt::format(
        "Recording falls behind: {} bytes are waiting for the disk, records are dropped until it "
        "catches up",
        queued_);
  } else if (now - *last_warning_ >= kReportEvery) {
    out.warning = fmt::format("Recording falls behind: {} more record{} dropped ({} in all)",
                              unreported_, unreported_ == 1 ? "" : "s", dropped_);
  } else {
    return out;
  }
  last_warning_ = now;
  // The drop that causes a warning is covered by it, so the next count starts with the drop after
  // it.
  unreported_ = 0;
  return out;
}

// Giving back more than is queued leaves zero; a plain subtraction would wrap and block later
// records.
void RecordQueueLimit::release(std::size_t bytes) noexcept { queued_ -= std::min(bytes, queued_); }

struct Recorder::State {
  State(std::string path_pattern, std::size_t queue_limit)
      : pattern(std::move(path_pattern)),
        dated(pattern.find('%') != std::string::npos),
        limit(queue_limit) {}

  const std::string pattern;
  const bool dated;  // the file name depends on the date

  std::mutex mutex;
  std::condition_variable wake;     // something queued, or closing
  std::condition_variable drained;  // the writer has ended
  std::deque<Item> queue;
  RecordQueueLimit limit;      // of `queue` and the batch being written
  std::uint64_t received = 0;  // lines offered before closing
  // Atomic because the writer counts outside the mutex, and `close` may read it while a detached
  // writer is still running.
  std::atomic<std::uint64_t> written{0};
  bool closing = false;
  bool finished = false;
  std::atomic<bool> failed{false};
  std::thread writer;

  // The writer thread's own.
  int fd = -1;
  // The name `fd` was opened under. A different name for the next item means the date in the
  // pattern has moved on.
  std::filesystem::path open_path;

  void fail(std::string_view what, const std::filesystem::path& path, int err) {
    failed = true;
    log::get(kTarget)->warn("Recording stopped: {} {}: {}", what, path.string(),
                            std::strerror(err));
  }

  void write_item(const Item& item) {
    // The name follows the time of receipt, not of writing: a line received at 23:59:59 and
    // written after midnight still goes to the old day's file.
    const std::filesystem::path path =
        dated ? record_file_name(pattern, item.received) : std::filesystem::path(pattern);
    if (fd < 0 || path != open_path) {
      if (fd >= 0) ::close(fd);
      // Cleared before the open, so that a failed open does not leave a closed descriptor for
      // `run` to close again.
      fd = -1;
      auto opened = open_for_append(path);
      if (!opened) {
        failed = true;
        log::get(kTarget)->warn("Recording stopped: {}: {}", opened.error().message(),
                                opened.error().chain().back());
        return;
      }
      fd = *opened;
      open_path = path;
    }
    // One write per line, so that a line is never split by another writer appending.
    ssize_t n;
    do {
      n = ::write(fd, item.line.data(), item.line.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      fail("cannot write to", path, errno);
    } else if (static_cast<std::size_t>(n) != item.line.size()) {
      // A short write sets no errno, so the reason is supplied here. The part already written
      // stays in the file, but the line does not count as written.
      fail("cannot write to", path, ENOSPC);
    } else {
      ++written;
    }
  }

  void run() {
    std::unique_lock lock{mutex};
    for (;;) {
      wake.wait(lock, [this] { return !queue.empty() || closing; });
      if (queue.empty()) break;  // closing, and everything written
      std::deque<Item> batch;
      batch.swap(queue);
      lock.unlock();
      // Each line gives its room back once written, so the queue refills while the batch is out.
      while (!batch.empty()) {
        // After a failure the batch is still emptied and its bytes released, so the queue drains
        // and `close` need not run into its limit.
        if (!failed) write_item(batch.front());
        const std::size_t bytes = queue_bytes(batch.front());
        batch.pop_front();
        lock.lock();
        limit.release(bytes);
        lock.unlock();
      }
      lock.lock();
    }
    if (fd >= 0) ::close(fd);
    fd = -1;
    // Set under the mutex, so that `close` cannot check it and then miss the notification.
    finished = true;
    drained.notify_all();
  }
};

std::filesystem::path record_file_name(const std::string& pattern,
                                       std::chrono::system_clock::time_point at) {
  if (pattern.find('%') == std::string::npos) return pattern;
  const std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm local{};
  localtime_r(&t, &local);
  // strftime gives 0 both for "too small" and for an empty result: grow a few times, then give
  // up on the conversions.
  std::vector<char> buffer(pattern.size() * 4 + 64);
  // A pattern of 20 characters is tried with 144, 576, 2304 and 9216 bytes.
  for (int tries = 0; tries < 4; ++tries) {
    const std::size_t n = std::strftime(buffer.data(), buffer.size(), pattern.c_str(), &local);
    if (n > 0) return std::string(buffer.data(), n);
    buffer.resize(buffer.size() * 4);
  }
  return pattern;
}

Recorder::Recorder(std::string path_pattern, std::size_t queue_limit)
    : state_(std::make_shared<State>(std::move(path_pattern), queue_limit)) {
  // The thread holds the state too, so a writer left behind by `close` never outlives it.
  state_->writer = std::thread([state = state_] { state->run(); });
}

Recorder::~Recorder() { close(kCloseLimit); }

void Recorder::record(RecordTransport transport, RecordType type, std::string_view data) const {
  if (state_->failed) {
    std::lock_guard lock{state_->mutex};
    // Still counted, so that the closing report includes what came after the failure.
    if (!state_->closing) ++state_->received;
    return;
  }
  // Read once, so the time in the line and the date in the file name agree. Formatting happens
  // before the mutex is taken; threads recording at once may therefore queue lines slightly out of
  // time order.
  Item item{std::chrono::system_clock::now(), {}};
  item.line = record_line(item.received, transport, type, data);
  RecordQueueLimit::Admission admission;
  {
    std::lock_guard lock{state_->mutex};
    if (state_->closing) return;
    ++state_->received;
    admission = state_->limit.admit(queue_bytes(item), std::chrono::steady_clock::now());
    if (admission.accepted) state_->queue.push_back(std::move(item));
  }
  if (admission.accepted) state_->wake.notify_one();
  if (admission.warning) log::get(kTarget)->warn("{}", *admission.warning);
}

void Recorder::close(std::chrono::milliseconds limit) {
  std::unique_lock lock{state_->mutex};
  if (!state_->writer.joinable()) return;
  state_->closing = true;
  state_->wake.notify_one();
  const bool ended = state_->drained.wait_for(lock, limit, [this] { return state_->finished; });
  // Moved out under the mutex, so a second call, such as the destructor's after an explicit
  // `close`, finds nothing joinable and returns.
  std::thread writer = std::move(state_->writer);
  const std::uint64_t received = state_->received;
  lock.unlock();
  if (ended) {
    writer.join();
  } else {
    // Destroying a joinable thread would end the process, so a writer that is still busy is let
    // go.
    writer.detach();
  }
  const std::uint64_t written = std::min(state_->written.load(), received);
  if (written < received) {
    log::get(kTarget)->warn("Recording ended: {} of {} records not written", received - written,
                            received);
  }
}

bool Recorder::recording() const { return !state_->failed; }

}  // namespace alert_monitor
