// Recording what the monitor receives: every message a consumer decodes and hands to the main
// loop (server alerts, news contexts, evaluated alerts) is appended to a file as one JSON line
//
//   {"received":"2026-12-16T19:40:01.123456Z","transport":"websocket","type":"Alert","data":{...}}
//
// whose "data" is the message's data exactly as received (line breaks between tokens turned into
// spaces). Consumers call `record` on their own thread; the line is finished there and queued,
// and a writer thread of the recorder's own appends it, so neither the consumer nor the main loop
// ever waits on the disk.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace alert_monitor {

enum class RecordTransport : unsigned char { WebSocket, Quic, Amqp };
enum class RecordType : unsigned char { Alert, NewsContext, Evaluated };

std::string_view to_string(RecordTransport transport) noexcept;
std::string_view to_string(RecordType type) noexcept;

// One recording line, line feed included. `data` is the JSON value as received.
std::string record_line(std::chrono::system_clock::time_point received, RecordTransport transport,
                        RecordType type, std::string_view data);

// The file a line received at `at` goes to: the path with its strftime conversions (%Y-%m-%d...)
// expanded in the local time zone. A path without conversions is used as it is.
std::filesystem::path record_file_name(const std::string& pattern,
                                       std::chrono::system_clock::time_point at);

class Recorder {
 public:
  // Starts the writer thread. Files are opened on first use (open(2) with O_APPEND | O_CREAT,
  // mode 0600 for a new file; an existing file keeps its mode). Log target
  // alert_monitor_core::recorder.
  explicit Recorder(std::string path_pattern);
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;
  // Closes with the default limit.
  ~Recorder();

  // Queues the line of one decoded message; never waits on the disk. Nothing once recording has
  // stopped (after a failure, or after `close`).
  void record(RecordTransport transport, RecordType type, std::string_view data) const;

  // Writes out what is queued, waiting at most `limit`, and ends the writer thread. A writer
  // still stuck on the disk after the limit is left behind; the lines it had not written are
  // lost.
  void close(std::chrono::milliseconds limit = kCloseLimit);

  // True until a write or open has failed (the failure is logged once, as a WARN).
  bool recording() const;

  static constexpr std::chrono::milliseconds kCloseLimit{1000};

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace alert_monitor
