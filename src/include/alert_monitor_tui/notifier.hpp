// Desktop notifications: a configured program started for each alert worth one, without ever
// holding up the main loop. The loop expands the command for the alert and hands the argument
// vector over; the notifier starts the program on the runtime's workers, limits how many run at
// once and how many start a minute, ends those that run too long and reaps every one, each
// program watched through a process descriptor of its own and timed by the runtime's timers.
#pragma once

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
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

// Which notification starts and which is dropped, and when the drops are told in the log. No
// I/O and no clock of its own: the caller says what time it is and how many programs run.
class NotificationGate {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Verdict { start, over_rate, busy };
  struct Decision {
    Verdict verdict = Verdict::start;
    bool first_drop = false;  // the drop begins a spell of drops: the warning is due
  };
  struct Dropped {
    std::uint64_t over_rate = 0;
    std::uint64_t busy = 0;
    friend bool operator==(const Dropped&, const Dropped&) = default;
  };

  explicit NotificationGate(NotifierLimits limits) : limits_(limits) {}

  // A notification at `now` while `running` programs run. The rate is looked at first; a start
  // counts against it whether or not the program can then be started.
  Decision admit(Clock::time_point now, std::size_t running);
  // While drops are being counted, when their count is next due.
  std::optional<Clock::time_point> report_due() const;
  // The drops to tell at `now` (at any time at exit), if any are due. A reporting period
  // without a drop ends the spell: the next drop warns again.
  std::optional<Dropped> report(Clock::time_point now, bool at_exit);

 private:
  const NotifierLimits limits_;
  std::deque<Clock::time_point> starts_;  // within the last rate window
  bool dropping_ = false;
  Clock::time_point report_due_{};
  Dropped unreported_;
};

class Notifier {
 public:
  // Runs on a strand of `executor` (the runtime's workers). `command` must not be empty. Each
  // program runs in a process group of its own; when it ends, whatever it left in that group
  // gets SIGTERM, then SIGKILL after `kill_grace`.
  Notifier(boost::asio::any_io_executor executor, std::vector<std::string> command,
           halvenor::QualityTier min_tier, NotifierLimits limits = {});
  // Stops: programs still running get a short while, then their groups (and those of ended
  // programs still holding something) get SIGTERM, and SIGKILL a short while later; every
  // program is reaped. Waits for that (bounded) while `executor` runs.
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // From the [notify] table; nothing when notifications are off. Logs that they are on.
  static std::unique_ptr<Notifier> from_config(const NotifyConfig& config,
                                               boost::asio::any_io_executor executor);

  // Whether an alert of `tier` is worth a notification (the display's own filter aside).
  bool wants(halvenor::QualityTier tier) const noexcept;
  // Expands the command with `fields` and hands it over.
  void notify(const NotificationFields& fields);
  // Hands a ready argument vector over; the program is started on the notifier's strand.
  void submit(std::vector<std::string> argv);

  NotifierCounts counts() const;
  // Stops as in the destructor; later submissions are ignored.
  void stop();

 private:
  struct State;

  const std::vector<std::string> command_;
  const halvenor::QualityTier min_tier_;
  std::shared_ptr<State> state_;  // shared with the handlers pending on the strand
  bool stopped_ = false;
};

// The display's add_alert, then, when the display kept the row and `notifier` (if any) wants
// its tier, the notification. Returns whether the display kept the row.
bool add_alert_and_notify(TerminalDisplay& display, AlertRow&& row, Notifier* notifier);

}  // namespace alert_monitor
