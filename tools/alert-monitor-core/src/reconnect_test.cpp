/*
 * Checks the reconnect decisions and the loop that carries them out. The policy is tested alone
 * against a table of event sequences; then Cycle runs the real loop on its own io_context with
 * scripted attempts, recording when each attempt began and which lines were logged, and the tests
 * compare those records. The last test looks from inside a task at which strand it is running on.
 */
#include "alert_monitor_core/reconnect.hpp"

#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/ostream_sink.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace alert_monitor {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using A = ReconnectAction;
using E = ReconnectEvent;

struct Step {
  E event;
  bool shutdown_requested;
  A expected;
};

struct PolicyCase {
  const char* name;
  std::vector<Step> steps;
};

TEST(ReconnectPolicy, DecidesTheNextStep) {
  const std::vector<PolicyCase> cases = {
      {"attempt after start", {{E::Started, false, A::Attempt}}},
      {"requested before start", {{E::Started, true, A::AnnounceAndStop}}},
      {"attempt ended on shutdown",
       {{E::Started, false, A::Attempt}, {E::AttemptStopped, true, A::Stop}}},
      {"pause after a failed attempt",
       {{E::Started, false, A::Attempt}, {E::AttemptFailed, false, A::Pause}}},
      {"pause after a failure even when requested meanwhile (the pause ends at once)",
       {{E::Started, false, A::Attempt}, {E::AttemptFailed, true, A::Pause}}},
      {"attempt again after the pause",
       {{E::Started, false, A::Attempt},
        {E::AttemptFailed, false, A::Pause},
        {E::PauseElapsed, false, A::Attempt},
        {E::AttemptFailed, false, A::Pause},
        {E::PauseElapsed, false, A::Attempt}}},
      {"requested during the pause",
       {{E::Started, false, A::Attempt},
        {E::AttemptFailed, false, A::Pause},
        {E::PauseInterrupted, true, A::Stop}}},
      {"requested as the pause elapsed",
       {{E::Started, false, A::Attempt},
        {E::AttemptFailed, false, A::Pause},
        {E::PauseElapsed, true, A::AnnounceAndStop}}},
      {"a dropped session after reconnecting",
       {{E::Started, false, A::Attempt},
        {E::AttemptFailed, false, A::Pause},
        {E::PauseElapsed, false, A::Attempt},
        {E::AttemptStopped, true, A::Stop}}},
      {"a pause event during an attempt stops",
       {{E::Started, false, A::Attempt}, {E::PauseElapsed, false, A::Stop}}},
      {"an attempt event before start stops", {{E::AttemptFailed, false, A::Stop}}},
      {"nothing after the end",
       {{E::Started, true, A::AnnounceAndStop},
        {E::Started, false, A::Stop},
        {E::PauseElapsed, false, A::Stop}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One policy lives through all steps of a case, so each expected action also depends on the
    // steps before it.
    ReconnectPolicy policy;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(policy.next(c.steps[i].event, c.steps[i].shutdown_requested), c.steps[i].expected);
    }
  }
}

// The cycle driven with a scripted attempt: each attempt reports how it ended and may request
// shutdown, or drop every sender of the signal, as it ends.
struct Scripted {
  AttemptEnd end = AttemptEnd::Failed;
  bool request_shutdown = false;
  bool drop_senders = false;
};

// Serves a single run: attempt_times and the logged lines are not cleared, so each test makes its
// own Cycle. request_before_start must be set before run is called.
class Cycle {
 public:
  Cycle()
      : sink_(std::make_shared<spdlog::sinks::ostream_sink_st>(lines_)),
        logger_("reconnect_test", sink_) {
    // Only the message text is written, so logged() can be compared with plain strings.
    logger_.set_pattern("%v");
    logger_.set_level(spdlog::level::info);
  }

  // Runs the cycle until it ends (or ten seconds pass); returns whether it ended.
  bool run(std::vector<Scripted> script, std::chrono::milliseconds pause) {
    auto signal = make_shutdown_signal();
    std::optional<ShutdownSender> sender(std::move(signal.sender));
    if (request_before_start) sender->request_shutdown();
    bool ended = false;
    const auto start = std::chrono::steady_clock::now();
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          auto attempt = [&]() -> asio::awaitable<AttemptEnd> {
            attempt_times.push_back(std::chrono::steady_clock::now() - start);
            // Past the script's end an attempt asks for shutdown and reports Stopped, so a short
            // script cannot loop for ever.
            const Scripted s = attempt_times.size() <= script.size()
                                   ? script[attempt_times.size() - 1]
                                   : Scripted{AttemptEnd::Stopped, true, false};
            // The sender may already be gone: after a drop_senders step the unscripted attempt
            // comes here with none.
            if (s.request_shutdown && sender) sender->request_shutdown();
            if (s.drop_senders) sender.reset();
            co_return s.end;
          };
          auto cycle = run_reconnecting(signal.receiver, pause, logger_,
                                        {.stopping = "stopping", .reconnecting = "reconnecting"},
                                        std::move(attempt));
          co_await std::move(cycle);
          ended = true;
        },
        asio::detached);
    // Returns as soon as no work is left, so a finished cycle does not wait out the 10 seconds;
    // one that is still running leaves ended false.
    io_.run_for(10s);
    elapsed = std::chrono::steady_clock::now() - start;
    return ended;
  }

  std::vector<std::string> logged() const {
    std::vector<std::string> out;
    std::istringstream in(lines_.str());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  bool request_before_start = false;
  std::vector<std::chrono::steady_clock::duration> attempt_times;
  std::chrono::steady_clock::duration elapsed{};

 private:
  // Order matters: sink_ is built from lines_ and writes to it, and logger_ is built from sink_,
  // so each must be declared after what it uses.
  asio::io_context io_;
  std::ostringstream lines_;
  std::shared_ptr<spdlog::sinks::ostream_sink_st> sink_;
  spdlog::logger logger_;
};

using Lines = std::vector<std::string>;

TEST(RunReconnecting, RequestBeforeStartNeverAttempts) {
  Cycle cycle;
  cycle.request_before_start = true;
  ASSERT_TRUE(cycle.run({}, 10ms));
  EXPECT_TRUE(cycle.attempt_times.empty());
  EXPECT_EQ(cycle.logged(), Lines{"stopping"});
}

// Times are taken as attempts begin, so each gap spans a full pause. Two pauses give two lines,
// and a stopped attempt adds none.
TEST(RunReconnecting, PausesBetweenFailedAttemptsAndEndsQuietlyOnAStoppedOne) {
  Cycle cycle;
  ASSERT_TRUE(cycle.run({{AttemptEnd::Failed}, {AttemptEnd::Failed}, {AttemptEnd::Stopped}}, 60ms));
  ASSERT_EQ(cycle.attempt_times.size(), 3u);
  EXPECT_GE(cycle.attempt_times[1] - cycle.attempt_times[0], 60ms);
  EXPECT_GE(cycle.attempt_times[2] - cycle.attempt_times[1], 60ms);
  EXPECT_EQ(cycle.logged(), (Lines{"reconnecting", "reconnecting"}));
}

// The request is made during the attempt, which still reports Failed, so the cycle enters its
// pause and leaves it at once. If the 30s pause were waited out, run would give up after 10s and
// return false.
TEST(RunReconnecting, ARequestEndsThePauseAtOnceAndQuietly) {
  Cycle cycle;
  ASSERT_TRUE(cycle.run({{AttemptEnd::Failed, true}}, 30s));
  EXPECT_EQ(cycle.attempt_times.size(), 1u);
  EXPECT_LT(cycle.elapsed, 2s);
  EXPECT_TRUE(cycle.logged().empty());
}

// The first attempt drops the sender. If a signal without senders counted as a request, the first
// pause would be interrupted and attempt_times would hold 1 entry, not 3.
TEST(RunReconnecting, EverySenderGoneLeavesThePauseItsFullLength) {
  Cycle cycle;
  ASSERT_TRUE(cycle.run({{AttemptEnd::Failed, false, true}, {AttemptEnd::Failed}}, 60ms));
  // The third attempt (unscripted) stops the cycle.
  ASSERT_EQ(cycle.attempt_times.size(), 3u);
  EXPECT_GE(cycle.attempt_times[1] - cycle.attempt_times[0], 60ms);
  EXPECT_GE(cycle.attempt_times[2] - cycle.attempt_times[1], 60ms);
  EXPECT_EQ(cycle.logged(), (Lines{"reconnecting", "reconnecting"}));
}

// The task runs on a strand either way: the one it was started on, or a new one when it was
// started on the bare context.
TEST(RunOnStrand, RunsOnTheStrandItIsStartedOnOrOnANewOne) {
  asio::io_context io;
  const auto strand = asio::make_strand(io);
  struct Seen {
    bool on_a_strand = false;
    bool on_the_start_strand = false;
    bool done = false;
  };
  // The coroutine reaches strand through this closure, so task must stay alive until io has run.
  auto task = [&strand](Seen& seen) -> asio::awaitable<Result<void>> {
    const auto ex = co_await asio::this_coro::executor;
    // This type matches a strand made by run_on_strand, which builds it over any_io_executor; the
    // starting strand lies over the io_context's own executor type. So on_a_strand stays false
    // when the task was left where it started.
    const auto* s = ex.target<asio::strand<asio::any_io_executor>>();
    seen.on_a_strand = s != nullptr && s->running_in_this_thread();
    seen.on_the_start_strand = strand.running_in_this_thread();
    co_return Result<void>{};
  };
  auto run = [&](const auto& where, Seen& seen) {
    // done needs both no exception and a good result, so a task that threw fails the first
    // assertions.
    asio::co_spawn(where, run_on_strand(task(seen)),
                   [&seen](std::exception_ptr e, Result<void> r) { seen.done = !e && r; });
  };
  Seen on_strand;
  Seen on_context;
  run(strand, on_strand);
  run(io.get_executor(), on_context);
  io.run_for(5s);
  ASSERT_TRUE(on_strand.done);
  ASSERT_TRUE(on_context.done);
  // This alone would also hold for a new strand laid over the old one, hence the second check.
  EXPECT_TRUE(on_strand.on_the_start_strand);
  EXPECT_FALSE(on_strand.on_a_strand) << "a strand over the strand it started on";
  EXPECT_TRUE(on_context.on_a_strand);
  EXPECT_FALSE(on_context.on_the_start_strand);
}

}  // namespace
}  // namespace alert_monitor
