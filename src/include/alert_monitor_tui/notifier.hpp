// Desktop notifications: a configured program started for each alert worth one, without ever
// holding up the main loop. The loop expands the command for the alert and hands the argument
// vector over; a thread of the notifier's own starts the program, limits how many run at once
// and how many start a minute, ends those that run too long and reaps every one.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "alert_monitor_core/config.hpp"
#include "alert_monitor_core/formatter.hpp"
#include "alert_monitor_tui/display.hpp"
#include "halvenor_types/core.hpp"

namespace alert_monitor {

// What a notification can say about one alert, each text as the table draws it.
struct NotificationFields {
  std::string symbol;
  std::string tier;        // the tier's letter
  std::string alert_type;  // the alert's display name, as the server or the evaluation gives it
  std::string price;
  std::string move;
  std::string headline;  // the breaking news headline, empty without one
  std::string time;      // HH:MM:SS of the alert

  static NotificationFields from_row(const AlertRow& row);
};

// `command` with {symbol}, {tier}, {alert_type}, {price}, {move}, {headline} and {time}
// replaced inside each argument. Plain text substitution: a value is never looked at again,
// never splits an argument or adds one, and any other {...} stays as it stands.
std::vector<std::string> expand_command(const std::vector<std::string>& command,
                                        const NotificationFields& fields);

struct NotifierLimits {
  std::uint32_t max_per_minute = 12;  // starts in any window of `rate_window`
  std::size_t max_running = 4;
  std::chrono::milliseconds run_limit{5000};  // then the program's group gets SIGTERM,
  std::chrono::milliseconds kill_grace{500};  // and SIGKILL this much later
  std::chrono::milliseconds rate_window{60000};
  std::chrono::milliseconds report_every{60000};  // the count of dropped notifications
  std::chrono::milliseconds exit_wait{250};  // at exit, for programs to end, then after SIGTERM
};

// What the notifier has done so far.
struct NotifierCounts {
  std::uint64_t started = 0;
  std::uint64_t failed_to_start = 0;
  std::uint64_t dropped_over_rate = 0;
  std::uint64_t dropped_while_busy = 0;  // max_running programs were running
  std::uint64_t ended_over_time = 0;
  std::uint64_t reaped = 0;
  std::size_t running = 0;
};

class Notifier {
 public:
  // Starts the notifier's thread. `command` must not be empty. Each program runs in a process
  // group of its own; when it ends, whatever it left in that group gets SIGTERM, then SIGKILL
  // after `kill_grace`.
  Notifier(std::vector<std::string> command, halvenor::QualityTier min_tier,
           NotifierLimits limits = {});
  // Stops: programs still running get a short while, then their groups (and those of ended
  // programs still holding something) get SIGTERM, and SIGKILL a short while later; every
  // program is reaped.
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // From the [notify] table; nothing (and no thread) when notifications are off. Logs that
  // they are on.
  static std::unique_ptr<Notifier> from_config(const NotifyConfig& config);

  // Whether an alert of `tier` is worth a notification (the display's own filter aside).
  bool wants(halvenor::QualityTier tier) const noexcept;
  // Expands the command with `fields` and hands it over.
  void notify(const NotificationFields& fields);
  // Hands a ready argument vector over; the program is started on the notifier's thread.
  void submit(std::vector<std::string> argv);

  NotifierCounts counts() const;
  // The notifier's thread stops as in the destructor; later submissions are ignored.
  void stop();

 private:
  struct Child {
    pid_t pid = -1;
    std::string program;
    std::chrono::steady_clock::time_point started;
    bool terminated = false;  // SIGTERM sent, after the run limit or at exit
  };
  // The process group of a program that has ended, with something it started still in it.
  struct LeftGroup {
    pid_t pgid = -1;
    std::chrono::steady_clock::time_point kill_at;  // SIGTERM sent; SIGKILL then
  };
  enum class DropReason { rate, busy };

  void run();
  void start_or_drop(std::vector<std::string> argv, std::chrono::steady_clock::time_point now);
  void drop(DropReason reason);
  void reap_and_enforce(std::chrono::steady_clock::time_point now);
  void end_group_of(pid_t leader, std::chrono::steady_clock::time_point now);
  void enforce_left_groups(std::chrono::steady_clock::time_point now);
  void settle(std::chrono::steady_clock::time_point until);
  void report_drops(std::chrono::steady_clock::time_point now, bool at_exit);
  void end_all();
  std::chrono::steady_clock::time_point next_wake(std::chrono::steady_clock::time_point now) const;

  const std::vector<std::string> command_;
  const halvenor::QualityTier min_tier_;
  const NotifierLimits limits_;
  std::vector<std::string> environment_;  // ours without the secrets
  std::vector<char*> envp_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::vector<std::string>> queue_;
  bool stopping_ = false;
  NotifierCounts counts_;

  // The thread's own.
  std::vector<Child> children_;
  std::vector<LeftGroup> left_groups_;
  std::deque<std::chrono::steady_clock::time_point> starts_;
  bool dropping_ = false;
  std::chrono::steady_clock::time_point report_due_{};
  std::uint64_t unreported_rate_ = 0;
  std::uint64_t unreported_busy_ = 0;

  std::thread thread_;
};

// The display's add_alert, then, when the display kept the row and `notifier` (if any) wants
// its tier, the notification. Returns whether the display kept the row.
bool add_alert_and_notify(TerminalDisplay& display, AlertRow&& row, Notifier* notifier);

}  // namespace alert_monitor
