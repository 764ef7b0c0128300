// Recording what the monitor receives: every message a consumer decodes and hands to the main
// loop (server alerts, news contexts, evaluated alerts) is appended to a file as one line of the
// recording format (recording_format.hpp). Consumers call `record` on their own thread; the line
// is finished there and queued, and a writer thread of the recorder's own appends it, so neither
// the consumer nor the main loop ever waits on the disk. The queue is bounded: what a slow disk
// cannot take is dropped and counted, never silently.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "alert_monitor_core/recording_format.hpp"

namespace alert_monitor {

// The file a line received at `at` goes to: the path with its strftime conversions (%Y-%m-%d...)
// expanded in the local time zone. A path without conversions is used as it is.
std::filesystem::path record_file_name(const std::string& pattern,
                                       std::chrono::system_clock::time_point at);

// How much the recording's queue may hold, and what to say when it is full: the first record
// dropped gives one warning, later drops a count at most once a minute. No I/O and no clock of its
// own, so the decisions can be checked without a disk.
class RecordQueueLimit {
 public:
  explicit RecordQueueLimit(std::size_t max_bytes) : max_bytes_(max_bytes) {}

  struct Admission {
    bool accepted = false;
    std::optional<std::string> warning;  // a WARN line due now
  };
  // A record of `bytes` is queued when it fits beside what is queued already, else dropped.
  Admission admit(std::size_t bytes, std::chrono::steady_clock::time_point now);
  // A queued record of `bytes` has left the queue (written, or given up).
  void release(std::size_t bytes) noexcept;

  std::size_t queued_bytes() const noexcept { return queued_; }
  std::uint64_t dropped() const noexcept { return dropped_; }

  static constexpr std::chrono::seconds kReportEvery{60};

 private:
  std::size_t max_bytes_;
  std::size_t queued_ = 0;
  std::uint64_t dropped_ = 0;
  std::uint64_t unreported_ = 0;  // dropped since the last warning
  std::optional<std::chrono::steady_clock::time_point> last_warning_;
};

class Recorder {
 public:
  // Starts the writer thread. Files are opened on first use with `open_for_append` (mode 0600
  // for a new file; an existing file keeps its mode; a link, another user's file or anything but
  // a plain file is refused). At most `queue_limit` bytes of lines wait for the disk. Log target
  // alert_monitor_core::recorder.
  explicit Recorder(std::string path_pattern, std::size_t queue_limit = kQueueLimit);
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;
  // Closes with the default limit.
  ~Recorder();

  // Queues the line of one decoded message; never waits on the disk. The line is dropped when
  // the queue is full, and once recording has stopped (after a failure, or after `close`).
  void record(RecordTransport transport, RecordType type, std::string_view data) const;

  // Writes out what is queued, waiting at most `limit`, and ends the writer thread. A writer
  // still stuck on the disk after the limit is left behind; the lines it had not written are
  // lost. When any line received before `close` was not written (dropped, refused, left
  // behind), one WARN says how many: "Recording ended: N of M records not written".
  void close(std::chrono::milliseconds limit = kCloseLimit);

  // True until a write or open has failed (the failure is logged once, as a WARN).
  bool recording() const;

  static constexpr std::chrono::milliseconds kCloseLimit{1000};
  static constexpr std::size_t kQueueLimit = std::size_t{4} << 20;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace alert_monitor
