/*
 * Checks how feed events reach the terminal display and how the main loop draws, reads keys and
 * ends. The event tests hand events straight to apply_alert_event and look at the display's rows
 * and captured output. The loop tests call run_main_loop on the test's own thread, where it
 * blocks, so input is queued beforehand, produced by the output hook while a frame is drawn, or
 * sent from a second thread. A quit key or the destruction of the channel's sender ends the loop,
 * so whoever holds the sender decides what a test proves.
 */
#include "alert_monitor_tui/main_loop.hpp"

#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "alert_monitor_core/log.hpp"
#include "am_testing/log_capture.hpp"

namespace alert_monitor {
namespace {

using namespace std::chrono;
using halvenor::QualityTier;

// Builds an instant from a UTC calendar date, taken as midnight of that day, plus the time of day.
// The parts are not checked, so callers must pass a real date.
halvenor::Instant utc(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s};
}

// Records what a display writes. The callbacks from output() hold this object's address, so it
// must stay in place and outlive the display that uses them.
struct Capture {
  std::vector<std::string> out;  // one entry per piece
  std::string err;
  // Optional hook, run on the drawing thread after the piece is stored and counted. Its argument
  // refers to the last element of out, so a hook that clears out must not use the argument
  // afterwards.
  std::function<void(const std::string&)> on_out;
  // Holds and releases of the output, and the pieces given while it was held.
  int holds = 0;
  int releases = 0;
  bool held = false;
  std::size_t pieces_held = 0;
  DisplayOutput output() {
    return DisplayOutput{[this](std::string_view b) {
                           out.emplace_back(b);
                           if (held) ++pieces_held;
                           if (on_out) on_out(out.back());
                         },
                         [this](std::string_view b) { err += b; },
                         [] {
                           // The clock stands still, so two runs of the same session can give
                           // frames that compare equal byte for byte.
                           return LocalDateTime{utc(2024, 5, 1, 12, 0, 0), 0};
                         },
                         [this] {
                           ++holds;
                           held = true;
                         },
                         [this] {
                           ++releases;
                           held = false;
                         }};
  }
};

// Tier C as the minimum lets the B rows made by row() and the C rows of run_session through; a
// test that wants filtering raises it to B.
DisplaySettings compact(std::size_t lines = 3) {
  DisplaySettings s;
  s.display_lines = lines;
  s.audio_alerts = false;
  s.mode = DisplayMode::Compact;
  s.min_tier = QualityTier::C;
  return s;
}

// Tier B and the time 13:30:05 matter elsewhere: the health test filters around this tier, and
// still_clocks sets its wall clock relative to this same instant.
AlertRow row(std::string symbol) {
  AlertRow r;
  r.timestamp = LocalDateTime{utc(2024, 5, 1, 13, 30, 5), 0};
  r.symbol = std::move(symbol);
  r.alert_type_code = U'H';
  r.volume_display = "1K";
  r.tier = QualityTier::B;
  r.tier_display = "B";
  return r;
}

// An alert for the path through AlertRow::from_evaluated. Its timestamp equals the one in row(),
// so both kinds of alert show the same delay under still_clocks.
halvenor::EvaluatedAlert evaluated() {
  halvenor::EvaluatedAlert v;
  v.enriched.alert.symbol = "MSFT";
  v.enriched.alert.timestamp = utc(2024, 5, 1, 13, 30, 5);
  v.enriched.alert.alert_type = halvenor::AlertType::VolumeAcceleration;
  v.enriched.alert.price = 412.5;
  v.enriched.alert.volume = 2'500'000;
  v.enriched.alert.details = halvenor::VolumeAcceleration{};
  v.enriched.quality_tier = QualityTier::A;
  v.recommendation = halvenor::TradeRecommendation::Take;
  v.reasoning = {"strong"};
  return v;
}

// Carries no articles; tests that need a headline or a news time append their own.
halvenor::NewsContext news(std::string symbol, bool breaking) {
  halvenor::NewsContext c;
  c.symbol = std::move(symbol);
  c.has_breaking_news = breaking;
  c.keywords = {"fda"};
  c.news_sentiment = -0.9f;
  return c;
}

TEST(AlertEvents, RowEventAddsTheRow) {
  Capture cap;
  TerminalDisplay display(compact(), cap.output());
  apply_alert_event(display, event::Row{row("AAPL")});
  ASSERT_EQ(display.rows().size(), 1u);
  EXPECT_EQ(display.rows()[0].symbol, "AAPL");
}

TEST(AlertEvents, NewsWithoutBreakingNewsChangesNothing) {
  Capture cap;
  TerminalDisplay display(compact(), cap.output());
  apply_alert_event(display, event::Row{row("AAPL")});
  // Drops the frame drawn for the row, so that an empty capture afterwards proves the news event
  // drew nothing.
  cap.out.clear();
  apply_alert_event(display, event::News{news("AAPL", false)});
  EXPECT_TRUE(cap.out.empty());
  EXPECT_FALSE(display.rows()[0].has_breaking_news);
}

TEST(AlertEvents, BreakingNewsWithoutArticles) {
  Capture cap;
  TerminalDisplay display(compact(), cap.output());
  apply_alert_event(display, event::Row{row("AAPL")});
  // Gives the row an older headline, time and sentiment first. Without this, the check for a
  // missing news time would pass on a row that never had one, and would not show that the event
  // clears it.
  display.update_news_context("AAPL", "old", std::string("2020-01-01T00:00:00+00:00"), {}, 0.9f);
  cap.out.clear();
  apply_alert_event(display, event::News{news("AAPL", true)});
  // The whole news update costs a single redraw, although headline, time, keywords and sentiment
  // all change.
  EXPECT_EQ(cap.out.size(), 1u);
  const AlertRow& r = display.rows()[0];
  EXPECT_TRUE(r.has_breaking_news);
  // With no article to quote, a fixed text takes the headline's place.
  EXPECT_EQ(r.news_headline, "Breaking news available");
  EXPECT_FALSE(r.latest_news_ts.has_value());
  EXPECT_EQ(r.breaking_news_keywords, std::vector<std::string>{"fda"});
  EXPECT_EQ(r.news_sentiment, -0.9f);
}

// The first article in the list wins, not the newest: the second one is from 14:00:00, later than
// 13:30:05.250, and is still passed over.
TEST(AlertEvents, BreakingNewsTakesTheFirstArticle) {
  Capture cap;
  TerminalDisplay display(compact(), cap.output());
  apply_alert_event(display, event::Row{row("AAPL")});
  auto context = news("AAPL", true);
  // A missing sentiment must stay missing on the row and not turn into a number such as 0.
  context.news_sentiment.reset();
  context.articles.push_back(
      {"p", "1", "First", utc(2024, 5, 1, 13, 30, 5) + milliseconds(250), {}});
  context.articles.push_back({"p", "2", "Second", utc(2024, 5, 1, 14, 0, 0), {}});
  apply_alert_event(display, event::News{context});
  const AlertRow& r = display.rows()[0];
  EXPECT_EQ(r.news_headline, "First");
  // The fraction is written with as many digit groups as it needs: 250 ms gives three digits here,
  // while the next test expects none for whole seconds and nine for 999999999 ns.
  EXPECT_EQ(r.latest_news_ts, "2024-05-01T13:30:05.250+00:00");
  EXPECT_FALSE(r.news_sentiment.has_value());
}

// The years 1, 1600 and 9999 lie outside what a signed 64-bit count of nanoseconds since 1970 can
// hold (about 1677 to 2262), so a conversion through such a count would overflow. Year 1 also
// shows the padding to four digits.
TEST(AlertEvents, BreakingNewsArticleTimeInAnyYear) {
  const std::pair<halvenor::Instant, const char*> cases[] = {
      {utc(1, 1, 1, 0, 0, 0), "0001-01-01T00:00:00+00:00"},
      {utc(1600, 1, 1, 0, 0, 0), "1600-01-01T00:00:00+00:00"},
      {halvenor::Instant(utc(9999, 12, 31, 23, 59, 59).seconds(), nanoseconds(999'999'999)),
       "9999-12-31T23:59:59.999999999+00:00"},
  };
  for (const auto& [time, text] : cases) {
    SCOPED_TRACE(text);
    Capture cap;
    TerminalDisplay display(compact(), cap.output());
    apply_alert_event(display, event::Row{row("AAPL")});
    auto context = news("AAPL", true);
    context.articles.push_back({"p", "1", "First", time, {}});
    apply_alert_event(display, event::News{context});
    EXPECT_EQ(display.rows()[0].latest_news_ts, text);
  }
}

// Connection changes and errors leave no trace in the display: no row, and not even a redraw.
TEST(AlertEvents, ConnectionEventsAreDropped) {
  Capture cap;
  TerminalDisplay display(compact(), cap.output());
  apply_alert_event(display, event::Connected{});
  apply_alert_event(display, event::Disconnected{});
  apply_alert_event(display, event::Error{"boom"});
  EXPECT_TRUE(cap.out.empty());
  EXPECT_TRUE(display.rows().empty());
}

// A period of 0 is raised to 1 ms, so the redraw timer cannot spin without pause. The largest
// 64-bit value does not fit a signed millisecond count and is cut to 365 days.
TEST(MainLoop, RedrawPeriodBounds) {
  EXPECT_EQ(redraw_period(0), milliseconds(1));
  EXPECT_EQ(redraw_period(1), milliseconds(1));
  EXPECT_EQ(redraw_period(500), milliseconds(500));
  EXPECT_EQ(redraw_period(UINT64_MAX), hours(24 * 365));
}

// A pseudo-terminal standing in for the user's terminal.
struct Pty {
  // Tests type by writing to the master; the loop is given the slave as its terminal. Both stay -1
  // if opening fails.
  int master = -1;
  int slave = -1;
  // A constructor cannot use the ASSERT macros, which return from the function, so a failure here
  // is recorded and the test runs on.
  Pty() { EXPECT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0); }
  ~Pty() {
    ::close(master);
    ::close(slave);
  }
  // True when line editing, echo and signal keys are all on. One of them switched off is enough to
  // count as raw.
  bool cooked() const {
    // Zeroed first, so that if the attributes cannot be read the flags are clear and the terminal
    // reads as not cooked.
    termios t{};
    ::tcgetattr(slave, &t);
    return (t.c_lflag & ICANON) != 0 && (t.c_lflag & ECHO) != 0 && (t.c_lflag & ISIG) != 0;
  }
};

// What one run of the loop leaves behind. The callbacks in MainLoopParts write into it by
// reference, so it is declared before the parts.
struct LoopRun {
  Capture cap;
  std::string closing;
  std::vector<milliseconds> waits;
  bool was_raw_during_loop = false;
};

TEST(MainLoop, QueuedEventsAreAllHandledThenTheClosedChannelEndsTheLoop) {
  Pty pty;
  boost::asio::io_context root;
  auto [sender, receiver] = make_alert_channel();
  auto signal = make_shutdown_signal();
  // Sent before the loop exists, and the sender is destroyed right after, so the loop starts on a
  // channel that is already closed but still full. It must drain the queue before it treats the
  // closing as the end.
  for (int i = 0; i < 500; ++i) sender.send(event::Row{row("S" + std::to_string(i))});
  sender.send(event::Connected{});
  { auto gone = std::move(sender); }

  LoopRun run;
  DisplaySettings s = compact();
  // The redraw period of 3,600,000 ms is one hour, so the timer fires once at the start and not
  // again. That keeps the number of captured pieces predictable here and in the tests below.
  MainLoopParts parts{TerminalDisplay(s, run.cap.output()),
                      std::move(receiver),
                      signal.sender,
                      [&](milliseconds limit) {
                        run.waits.push_back(limit);
                        // Sampled inside the consumer wait, since after the loop returns the
                        // terminal is cooked again and the order of the two steps could no longer
                        // be seen.
                        run.was_raw_during_loop = !pty.cooked();
                        return true;
                      },
                      milliseconds(3'600'000),
                      pty.slave,
                      [&](std::string_view b) { run.closing += b; }};
  auto result = run_main_loop(root, std::move(parts));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(run.closing, "\nAlert Monitor stopped\n");
  EXPECT_EQ(run.waits, std::vector<milliseconds>{kConsumerWaitLimit});
  EXPECT_TRUE(run.was_raw_during_loop) << "raw mode is left only after the consumer wait";
  EXPECT_TRUE(pty.cooked());
  EXPECT_FALSE(signal.receiver.current()) << "a closed channel does not touch the shutdown signal";
  // The last frame before the clear counts every row.
  ASSERT_GE(run.cap.out.size(), 2u);
  // The last piece is the clear, so the last real frame is the one before it.
  const std::string& last_frame = run.cap.out[run.cap.out.size() - 2];
  // The count covers all 500 rows received, although the display has only three lines for them.
  EXPECT_NE(last_frame.find(" 500 alerts (compact)"), std::string::npos);
  // The clear moves the cursor up 7 lines, erases 7 lines with a newline after each, which brings
  // it back down, and moves up 7 again. The cursor ends at the line where the frame began.
  EXPECT_EQ(
      run.cap.out.back(), "\x1b[7A\r" + [] {
        std::string erase;
        for (int i = 0; i < 7; ++i) erase += "\x1b[K\n";
        return erase;
      }() + "\x1b[7A\r");
}

// Holds the consumer's end of the channel and drops it after a time limit, which ends a loop
// that would otherwise never end, so that a failing test fails instead of hanging.
class Watchdog {
 public:
  // The thread takes over the sender, so the channel stays open until the limit passes or finish()
  // is called. The lambda is mutable because it moves the sender out again.
  Watchdog(AlertEventSender sender, milliseconds limit)
      : thread_([this, s = std::move(sender), limit]() mutable {
          std::unique_lock lock(mutex_);
          // The wait returns the value of done_, so fired_ becomes true just when the limit passed
          // without a call to finish(). The predicate also covers a finish() that came before the
          // wait began, and spurious wake-ups.
          fired_ = !done_cv_.wait_for(lock, limit, [this] { return done_; });
          auto gone = std::move(s);
        }) {}
  // Covers tests that leave early through a failed ASSERT: destroying a thread that is still
  // joinable would terminate the process.
  ~Watchdog() { finish(); }
  // True when the limit ran out.
  bool finish() {
    {
      // Set under the mutex, so the change cannot fall between the thread's check of done_ and its
      // going to sleep, which would lose the notification.
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_all();
    // The join comes before fired_ is read, so the read needs no lock. A second call, as from the
    // destructor, finds nothing to join and returns the same answer.
    if (thread_.joinable()) thread_.join();
    return fired_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  bool fired_ = false;
  // Declared last so that it is constructed last: the thread starts at once and uses the mutex,
  // the condition variable and both flags.
  std::thread thread_;
};

TEST(MainLoop, QuitKeysRequestShutdown) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {{"q", "q"},
                        {"Q", "Q"},
                        {"Control-C", "\x03"},
                        {"Esc", "\x1b"},
                        {"ignored keys first",
                         "c\x1b[Ax\x1b[B"
                         "q"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pty pty;
    boost::asio::io_context root;
    auto channel = make_alert_channel();
    auto signal = make_shutdown_signal();
    // While the watchdog holds the sender, the channel cannot close, so a loop that ends within 10
    // seconds was ended by the key.
    Watchdog watchdog(std::move(channel.sender), seconds(10));
    LoopRun run;
    // Typed once the loop runs (the first frame is drawn in raw mode).
    run.cap.on_out = [&](const std::string&) {
      // The hook runs for each piece, including the clear at the end; the keys are typed for the
      // first one only.
      if (run.cap.out.size() != 1) return;
      ASSERT_EQ(::write(pty.master, c.bytes.data(), c.bytes.size()),
                static_cast<ssize_t>(c.bytes.size()));
    };
    MainLoopParts parts{
        TerminalDisplay(compact(), run.cap.output()), std::move(channel.receiver), signal.sender,
        [&](milliseconds) { return true; },           milliseconds(3'600'000),     pty.slave,
        [&](std::string_view b) { run.closing += b; }};
    auto result = run_main_loop(root, std::move(parts));
    // Checked before the other results, because a loop ended by the watchdog would also return
    // normally and print the closing text.
    EXPECT_FALSE(watchdog.finish()) << "the key did not end the loop";
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(signal.receiver.current());
    EXPECT_EQ(run.closing, "\nAlert Monitor stopped\n");
    EXPECT_TRUE(pty.cooked());
  }
}

// Key bytes read in several pieces: an escape sequence whose rest comes a little after its Esc is
// one key (not a lone Esc, which quits), and a lone Esc after other keys still quits once it has
// waited for the rest of a sequence. The channel closes well after the last piece.
TEST(MainLoop, EscapeSequencesSplitAcrossReads) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    // Tells the two ways of ending apart: a quit key sets the shutdown signal, while the closing
    // channel leaves it false.
    bool quits;
  };
  const Case cases[] = {{"arrow split after the Esc", {"\x1b", "[A"}, false},
                        {"arrow split inside", {"\x1b[", "A"}, false},
                        {"two arrows, each split", {"\x1b", "[A", "\x1b", "[B"}, false},
                        {"a lone Esc after other keys", {"x", "\x1b[A", "\x1b"}, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pty pty;
    boost::asio::io_context root;
    auto channel = make_alert_channel();
    auto signal = make_shutdown_signal();
    std::thread typist;
    LoopRun run;
    run.cap.on_out = [&](const std::string&) {
      // Must let just the first piece through. A later one would assign to typist while its thread
      // is still joinable, which terminates the process, and the sender has already been moved
      // away.
      if (run.cap.out.size() != 1) return;
      typist = std::thread([&pty, &c, sender = std::move(channel.sender)]() mutable {
        for (const auto& piece : c.pieces) {
          // Each piece alone, well within the wait for the rest of a sequence.
          std::this_thread::sleep_for(milliseconds(1));
          ASSERT_EQ(::write(pty.master, piece.data(), piece.size()),
                    static_cast<ssize_t>(piece.size()));
        }
        // Leaves a lone Esc time to be taken as a key before the channel closes. If the channel
        // closed at once, the loop could end for that reason and the last case would see no
        // shutdown request.
        std::this_thread::sleep_for(milliseconds(400));
        auto gone = std::move(sender);
      });
    };
    MainLoopParts parts{
        TerminalDisplay(compact(), run.cap.output()), std::move(channel.receiver), signal.sender,
        [&](milliseconds) { return true; },           milliseconds(3'600'000),     pty.slave,
        [&](std::string_view b) { run.closing += b; }};
    ASSERT_TRUE(run_main_loop(root, std::move(parts)).has_value());
    if (typist.joinable()) typist.join();
    EXPECT_EQ(signal.receiver.current(), c.quits);
    EXPECT_EQ(run.closing, "\nAlert Monitor stopped\n");
  }
}

// Events queued faster than they are drawn are handled several to a pass: every one must
// still be drawn, once and in order, whether the channel closed before the loop started or
// closes while the loop is taking a batch.
TEST(MainLoop, EveryQueuedEventIsDrawnInOrderWhateverTheBatching) {
  struct Case {
    const char* name;
    bool sent_while_running;
  };
  for (const Case c : {Case{"queued before the loop, then closed", false},
                       Case{"sent in bursts while the loop runs, closed after the last", true}}) {
    SCOPED_TRACE(c.name);
    constexpr int kEvents = 300;
    Pty pty;
    boost::asio::io_context root;
    auto channel = make_alert_channel();
    auto signal = make_shutdown_signal();
    std::thread producer;
    // Takes the sender by value, so the channel closes as soon as the last event is sent and the
    // function returns, on whichever thread it runs.
    auto send_all = [](AlertEventSender sender) {
      for (int i = 0; i < kEvents; ++i) {
        sender.send(event::Row{row("S" + std::to_string(i))});
        // Pauses after each seventh event (i = 6, 13, 20 and so on), so that the loop finds
        // batches of varying size and sometimes an empty queue.
        if (i % 7 == 6) std::this_thread::sleep_for(microseconds(50));
      }
    };
    if (c.sent_while_running) {
      producer = std::thread(send_all, std::move(channel.sender));
    } else {
      // Runs to its end here, before the loop starts, so all 300 events are waiting and the
      // channel is already closed.
      send_all(std::move(channel.sender));
    }
    LoopRun run;
    MainLoopParts parts{
        TerminalDisplay(compact(), run.cap.output()), std::move(channel.receiver), signal.sender,
        [&](milliseconds) { return true; },           milliseconds(3'600'000),     pty.slave,
        [&](std::string_view b) { run.closing += b; }};
    auto result = run_main_loop(root, std::move(parts));
    if (producer.joinable()) producer.join();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(run.closing, "\nAlert Monitor stopped\n");
    // One frame per event, in order, the first redraw somewhere among them, then the clear.
    ASSERT_EQ(run.cap.out.size(), static_cast<std::size_t>(kEvents) + 2);
    int drawn = 0;
    int redraws = 0;
    // Stops one short of the end, because the last piece is the clear and not a frame.
    for (std::size_t f = 0; f + 1 < run.cap.out.size(); ++f) {
      const std::string& frame = run.cap.out[f];
      // The frame of event number drawn, counted from 0, must show a total of drawn + 1. The space
      // before the number keeps a total of 1 from matching 11 or 21.
      if (frame.find(" " + std::to_string(drawn + 1) + " alerts (compact)") != std::string::npos) {
        // The event's own symbol must be visible too. The m closes the colour sequence before the
        // symbol, and the space after it keeps S1 from matching S10.
        ASSERT_NE(frame.find("mS" + std::to_string(drawn) + " "), std::string::npos)
            << "frame " << f << " does not show its own event";
        ++drawn;
      } else {
        // A timed redraw adds no row, so it repeats the total already drawn. Any other total means
        // an event was skipped, repeated or drawn out of order.
        ASSERT_NE(frame.find(" " + std::to_string(drawn) + " alerts (compact)"), std::string::npos)
            << "frame " << f << " is neither the next event's nor a redraw";
        ++redraws;
      }
    }
    EXPECT_EQ(drawn, kEvents);
    EXPECT_EQ(redraws, 1);
    // Every event's frame is drawn with the output held, and released after each pass; a queue
    // that was full from the start takes far fewer passes than events.
    EXPECT_EQ(run.cap.pieces_held, static_cast<std::size_t>(kEvents));
    EXPECT_EQ(run.cap.holds, run.cap.releases);
    EXPECT_FALSE(run.cap.held);
    if (!c.sent_while_running) {
      // 300 / 16 allows at most 18 passes, so a full queue must be taken in batches of more than
      // 16 events on average. With bursts a pass may find a single event, so no such bound holds
      // there.
      EXPECT_LE(run.cap.holds, kEvents / 16);
    }
  }
}

// A flood of events already waiting must not hold up a quit key for its whole length.
TEST(MainLoop, QuitKeyIsHonouredUnderAFlood) {
  constexpr int kFlood = 20000;
  Pty pty;
  boost::asio::io_context root;
  auto channel = make_alert_channel();
  auto signal = make_shutdown_signal();
  for (int i = 0; i < kFlood; ++i) channel.sender.send(event::Row{row("S" + std::to_string(i))});
  Watchdog watchdog(std::move(channel.sender), seconds(20));
  LoopRun run;
  // Counted apart from the capture, which is emptied after each piece to avoid keeping thousands
  // of frames.
  std::size_t frames = 0;
  run.cap.on_out = [&](const std::string&) {
    ++frames;
    run.cap.out.clear();  // only counted
    if (frames == 1) {
      ASSERT_EQ(::write(pty.master, "q", 1), 1);
    }
  };
  MainLoopParts parts{
      TerminalDisplay(compact(), run.cap.output()), std::move(channel.receiver), signal.sender,
      [&](milliseconds) { return true; },           milliseconds(3'600'000),     pty.slave,
      [&](std::string_view b) { run.closing += b; }};
  ASSERT_TRUE(run_main_loop(root, std::move(parts)).has_value());
  EXPECT_FALSE(watchdog.finish()) << "the key did not end the loop";
  EXPECT_TRUE(signal.receiver.current());
  // Fewer than 10,000 pieces for 20,000 waiting events shows that the loop looked at the keyboard
  // between batches and did not drain the queue first.
  EXPECT_LT(frames, static_cast<std::size_t>(kFlood) / 2) << "the key waited for the flood";
}

// Events coming one at a time are each drawn in the turn that received it: a key typed between
// them must still be read and honoured.
TEST(MainLoop, QuitKeyIsHonouredBetweenEventsComingOneAtATime) {
  constexpr std::size_t kEvents = 2000;
  Pty pty;
  boost::asio::io_context root;
  auto channel = make_alert_channel();
  auto signal = make_shutdown_signal();
  // Increased by the drawing thread and read by the producer, hence atomic.
  std::atomic<std::size_t> frames{0};
  std::atomic<bool> ended{false};
  // Each event is sent once the one before it has been drawn, and a little later, so that the
  // loop is waiting for it.
  std::thread producer([sender = std::move(channel.sender), &frames, &ended] {
    for (std::size_t i = 0; i < kEvents; ++i) {
      // Read before the send. If it were read afterwards, the loop might already have drawn the
      // event, and the producer would wait for a further frame that is not coming until its limit
      // ran out.
      const std::size_t before = frames.load();
      // A refused send ends the producer, which has nothing more to do once the loop no longer
      // takes events.
      if (!sender.send(event::Row{row("S" + std::to_string(i))})) return;
      const auto limit = steady_clock::now() + seconds(5);
      // Three ways out: the frame was drawn, the loop has ended, or 5 seconds have passed. The
      // last two keep the thread from waiting for a frame that will never be drawn.
      while (frames.load() == before && !ended.load() && steady_clock::now() < limit) {
        std::this_thread::sleep_for(microseconds(20));
      }
      std::this_thread::sleep_for(microseconds(200));
    }
  });
  LoopRun run;
  run.cap.on_out = [&](const std::string&) {
    run.cap.out.clear();  // only counted
    // fetch_add returns the count before the increase, so the key is typed once, with the eleventh
    // piece, when the one-at-a-time rhythm is under way.
    if (frames.fetch_add(1) == 10) {
      ASSERT_EQ(::write(pty.master, "q", 1), 1);
    }
  };
  MainLoopParts parts{
      TerminalDisplay(compact(), run.cap.output()), std::move(channel.receiver), signal.sender,
      [&](milliseconds) { return true; },           milliseconds(3'600'000),     pty.slave,
      [&](std::string_view b) { run.closing += b; }};
  // The result is kept in a variable so that the producer can be told to stop and joined before
  // any ASSERT may leave the test; returning with a joinable thread would terminate the process.
  const bool ran = run_main_loop(root, std::move(parts)).has_value();
  ended = true;
  producer.join();
  ASSERT_TRUE(ran);
  // If the key were missed, the producer would finish its 2,000 events and close the channel, and
  // the loop would still end. The signal shows which of the two happened.
  EXPECT_TRUE(signal.receiver.current()) << "the loop ended without the key";
  EXPECT_LT(frames.load(), kEvents / 4) << "the key waited for the events";
}

TEST(MainLoop, FirstRedrawIsImmediate) {
  Pty pty;
  boost::asio::io_context root;
  auto channel = make_alert_channel();
  auto signal = make_shutdown_signal();
  LoopRun run;
  // The consumer ends as soon as the first frame is drawn.
  run.cap.on_out = [&](const std::string&) { auto gone = std::move(channel.sender); };
  // The consumer wait is left empty here, so the loop must also end properly without one.
  MainLoopParts parts{TerminalDisplay(compact(), run.cap.output()),
                      std::move(channel.receiver),
                      signal.sender,
                      {},
                      milliseconds(3'600'000),
                      pty.slave,
                      [&](std::string_view b) { run.closing += b; }};
  ASSERT_TRUE(run_main_loop(root, std::move(parts)).has_value());
  ASSERT_EQ(run.cap.out.size(), 2u) << "one frame, then the clear";
  // A total of 0 shows that the frame was drawn without waiting for an event.
  EXPECT_NE(run.cap.out[0].find(" 0 alerts (compact)"), std::string::npos);
}

TEST(MainLoop, ASigwinchReadsTheSizeAgainAndRedrawsInTheNewLayout) {
  Pty pty;
  boost::asio::io_context root;
  auto channel = make_alert_channel();
  auto signal = make_shutdown_signal();
  LoopRun run;
  TerminalSize size{140, 40};
  TerminalDisplay display(compact(), run.cap.output());
  // The size and header are set up before the hook is installed, so the header's pieces cannot set
  // off the resize.
  display.set_terminal_size(size);
  display.print_header();
  bool resized = false;
  std::atomic<bool> redrawn{false};
  // The sender goes, which ends the loop, once the redraw came or after a while without it.
  std::mutex sender_lock;
  // Held in an optional so that either thread can drop it through end_loop. The mutex keeps the
  // two resets apart, and the second one finds nothing left to do.
  std::optional<AlertEventSender> sender(std::move(channel.sender));
  const auto end_loop = [&] {
    std::lock_guard lock(sender_lock);
    sender.reset();
  };
  run.cap.on_out = [&](const std::string& piece) {
    // Tested before the redraw branch, so the first matching piece counts as the trigger for the
    // resize even if it also clears the screen.
    if (!resized && piece.starts_with("\x1b[")) {
      resized = true;  // after the first frame, the terminal gets narrower
      // The new size must be in place before the signal is raised, because the loop asks for the
      // size in answer to it.
      size = {60, 40};
      // By default SIGWINCH is ignored, so without a handler set up by the loop nothing would
      // follow, and the test would fail on the missing redraw.
      std::raise(SIGWINCH);
    } else if (piece.starts_with("\x1b[H\x1b[2J")) {
      redrawn = true;
      end_loop();
    }
  };
  std::thread bound([&] {
    // At most 250 waits of 20 ms, about 5 seconds, after which the channel is closed anyway so
    // that the loop cannot run for ever.
    for (int i = 0; i < 250 && !redrawn; ++i) std::this_thread::sleep_for(20ms);
    end_loop();
  });
  MainLoopParts parts{std::move(display),
                      std::move(channel.receiver),
                      signal.sender,
                      {},
                      milliseconds(3'600'000),
                      pty.slave,
                      [&](std::string_view b) { run.closing += b; }};
  // Reads the variable by reference, so the loop sees 60 columns after the change and not the 140
  // from the start.
  parts.terminal_size = [&size] { return size; };
  ASSERT_TRUE(run_main_loop(root, std::move(parts)).has_value());
  bound.join();
  ASSERT_TRUE(redrawn) << "no frame from a cleared screen after the resize";
  const auto frame = std::find_if(run.cap.out.begin(), run.cap.out.end(), [](const std::string& p) {
    return p.starts_with("\x1b[H\x1b[2J");
  });
  ASSERT_NE(frame, run.cap.out.end());
  // The opening corner, rule and title take 10 columns and the closing corner one more, so 60 - 11
  // = 49 rule characters fill the line to exactly 60 columns.
  EXPECT_NE(frame->find("┌─ ALERTS " +
                        [] {
                          std::string rule;
                          for (int i = 0; i < 60 - 11; ++i) rule += "─";
                          return rule;
                        }() +
                        "┐"),
            std::string::npos)
      << "the box at the new width";
}

// The health lines the loop writes, as "level|message".
class HealthLog : public am_testing::FormattedLines {
 public:
  HealthLog() : FormattedLines(64, "%l|%v", log::add_sink, log::remove_sink) {
    // The health lines are written at info level and would be dropped under a stricter one.
    log::set_level(spdlog::level::info);
  }
  std::vector<std::string> health_lines() const {
    std::vector<std::string> out;
    for (const auto& line : lines()) {
      if (line.find("Feed health (") != std::string::npos) out.push_back(line);
    }
    return out;
  }
};

// Clocks that stand still: the alerts' delays and the periods come out exact.
FeedHealth::Clocks still_clocks(milliseconds wall_after_alerts) {
  // The steady clock never advances, so durations measured with it, such as the connected time,
  // come out as 0 s.
  return {[] { return FeedHealth::SteadyTime(hours(1)); },
          [wall_after_alerts] {
            // The wall clock stands at the alerts' own timestamp plus the given offset, so an
            // offset of 250 ms gives each alert a delay of exactly 0.250 s.
            return system_clock::time_point(
                duration_cast<system_clock::duration>(utc(2024, 5, 1, 13, 30, 5).seconds()
                                                          .time_since_epoch() +
                                                      wall_after_alerts));
          }};
}

// A session of events, sent when the first frame (the first redraw tick) has been drawn and
// handled by the loop until the channel's end; the frames drawn.
std::vector<std::string> run_session(std::optional<FeedHealth> health,
                                     QualityTier min_tier = QualityTier::C) {
  Pty pty;
  boost::asio::io_context root;
  auto channel = make_alert_channel();
  auto signal = make_shutdown_signal();
  std::optional<AlertEventSender> source(std::move(channel.sender));
  LoopRun run;
  run.cap.on_out = [&](const std::string&) {
    // The session is sent once: after the reset below, the hook finds no source and does nothing
    // for the frames that follow.
    if (!source) return;
    AlertRow tier_c = row("LOW");
    tier_c.tier = QualityTier::C;
    source->send(event::Connected{});
    // With a minimum tier of B, this row (B) and the evaluated alert (A) are kept and the two C
    // rows are filtered, which gives the 4 alerts, 2 kept and 2 filtered of the exit line.
    source->send(event::Row{row("AAPL")});
    source->send(event::Row{tier_c});
    source->send(event::News{news("AAPL", true)});
    source->send(event::Disconnected{});
    // The one reconnection of the session: it follows a Disconnected, whereas the repeated
    // Connected after it must not add another.
    source->send(event::Connected{});
    source->send(event::Connected{});  // the server's status on the same connection
    source->send(event::Row{AlertRow::from_evaluated(evaluated())});
    source->send(event::Row{tier_c});
    source->send(event::News{news("MSFT", false)});
    for (int i = 0; i < 3; ++i) source->note_undecodable();
    source.reset();
  };
  DisplaySettings s = compact();
  s.min_tier = min_tier;
  MainLoopParts parts{TerminalDisplay(s, run.cap.output()),
                      std::move(channel.receiver),
                      signal.sender,
                      {},
                      milliseconds(3'600'000),
                      pty.slave,
                      [&](std::string_view b) { run.closing += b; }};
  parts.feed_health = std::move(health);
  EXPECT_TRUE(run_main_loop(root, std::move(parts)).has_value());
  return run.cap.out;
}

TEST(MainLoop, HealthLineAtExitCountsTheSession) {
  HealthLog log;
  // All four alerts carry the same timestamp and the clocks stand still, so the median, the 95th
  // percentile and the maximum are all 0.250 s.
  run_session(FeedHealth(seconds(0), still_clocks(milliseconds(250))), QualityTier::B);
  EXPECT_EQ(log.health_lines(),
            std::vector<std::string>{
                "info|Feed health (at exit, last 0s): 4 alerts, 2 news, 2 kept, 2 filtered, "
                "3 undecodable, 1 reconnections, connected 0s, newest message 0.0s ago, "
                "alert delay p50 0.250s p95 0.250s max 0.250s"});
}

TEST(MainLoop, NoHealthLinesWithoutFeedHealth) {
  HealthLog log;
  run_session(std::nullopt);
  EXPECT_TRUE(log.health_lines().empty());
}

TEST(MainLoop, HealthLineEveryPeriodThenAtExit) {
  Pty pty;
  boost::asio::io_context root;
  auto channel = make_alert_channel();
  auto signal = make_shutdown_signal();
  channel.sender.send(event::Connected{});
  channel.sender.send(event::Row{row("AAPL")});
  // Used as a timer here: it is meant to run out and close the channel after 400 ms, long enough
  // for several periods of 100 ms.
  Watchdog watchdog(std::move(channel.sender), milliseconds(400));
  HealthLog log;
  LoopRun run;
  MainLoopParts parts{TerminalDisplay(compact(), run.cap.output()),
                      std::move(channel.receiver),
                      signal.sender,
                      {},
                      milliseconds(3'600'000),
                      pty.slave,
                      [&](std::string_view b) { run.closing += b; }};
  // Real clocks are needed, since periods have to pass. Each lasts about 100 ms, which the line
  // shows as 0 whole seconds.
  parts.feed_health.emplace(seconds(0), FeedHealth::Clocks::system(), milliseconds(100));
  ASSERT_TRUE(run_main_loop(root, std::move(parts)).has_value());
  const auto lines = log.health_lines();
  ASSERT_GE(lines.size(), 3u);
  // About three or four periodic lines fit into 400 ms, plus the one at exit; the range of 3 to 5
  // allows for timers that fire early or late around the end.
  ASSERT_LE(lines.size(), 5u);
  EXPECT_EQ(lines[0].rfind("info|Feed health (last 0s): 1 alerts, 0 news, 1 kept, ", 0), 0u)
      << lines[0];
  // The second period reports 0 alerts, which shows that the counts start afresh after each line
  // and do not add up over the session.
  EXPECT_EQ(lines[1].rfind("info|Feed health (last 0s): 0 alerts, 0 news, 0 kept, ", 0), 0u)
      << lines[1];
  EXPECT_NE(lines[1].find("alert delay n/a (no alerts)"), std::string::npos) << lines[1];
  EXPECT_EQ(lines.back().rfind("info|Feed health (at exit, last 0s): 0 alerts, ", 0), 0u)
      << lines.back();
}

TEST(MainLoop, FramesAreUnchangedUnlessTheStaleNoteIsOn) {
  const auto without = run_session(std::nullopt);
  const auto with_health = run_session(FeedHealth(seconds(0), still_clocks(milliseconds(1))));
  // Makes sure there are frames worth comparing, since two nearly empty captures would be equal as
  // well.
  ASSERT_GE(without.size(), 5u);
  EXPECT_EQ(with_health, without);

  // With the note on, the same session draws it in the first frame, before any event; the
  // others are drawn while connected, as data arrives.
  const auto noted = run_session(FeedHealth(seconds(30), still_clocks(milliseconds(1))));
  // Must hold before the loop below, which uses one index for both lists.
  ASSERT_EQ(noted.size(), without.size());
  EXPECT_NE(noted.front().find(" - q - DISCONNECTED 0s "), std::string::npos);
  EXPECT_NE(noted.front(), without.front());
  for (std::size_t i = 1; i < noted.size(); ++i) EXPECT_EQ(noted[i], without[i]);
}

// A pipe is not a terminal, so its attributes cannot be read or changed and switching to raw mode
// has to fail.
TEST(MainLoop, RawModeFailureEndsWithoutWaitingForTheConsumer) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  boost::asio::io_context root;
  auto channel = make_alert_channel();
  auto signal = make_shutdown_signal();
  LoopRun run;
  bool waited = false;
  MainLoopParts parts{TerminalDisplay(compact(), run.cap.output()),
                      std::move(channel.receiver),
                      signal.sender,
                      [&](milliseconds) { return waited = true; },
                      milliseconds(10),
                      fds[0],
                      [&](std::string_view b) { run.closing += b; }};
  auto result = run_main_loop(root, std::move(parts));
  ::close(fds[0]);
  ::close(fds[1]);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "Failed to enable raw mode");
  EXPECT_FALSE(waited);
  // Neither closing text nor a frame appears, so raw mode is tried before the first drawing and
  // its failure skips the normal ending.
  EXPECT_TRUE(run.closing.empty());
  EXPECT_TRUE(run.cap.out.empty());
}

}  // namespace
}  // namespace alert_monitor
