/*
 * Checks that the writer never makes its caller wait for a slow reader, and what the reader then
 * gets. Most tests write numbered frames into a very small pipe and decide when it is read, so
 * that the writer falls behind, catches up or gives up on purpose. Others write to a
 * pseudo-terminal and to a file, to see which descriptor is used. The last two replace the writer
 * with recording callbacks and check what TerminalDisplay hands over as a frame and what as plain
 * bytes.
 */
#include "alert_monitor_tui/terminal_writer.hpp"

#include "alert_monitor_tui/display.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>
#include <vector>

namespace alert_monitor {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A pipe that holds one page, read by nobody until the test says so.
struct SmallPipe {
  // With 4096 bytes of room, two frames of 1500 fit and a third would need 4500. SIGPIPE is
  // ignored for the whole process, since a write after the reader has gone would otherwise kill
  // the test instead of failing with EPIPE.
  SmallPipe() {
    if (::pipe2(fds, O_CLOEXEC) == 0) (void)::fcntl(fds[1], F_SETPIPE_SZ, 4096);
    std::signal(SIGPIPE, SIG_IGN);
  }
  // A test that closes an end itself sets it to -1, so it is not closed twice.
  ~SmallPipe() {
    for (const int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  // Everything it holds now.
  std::string drain() {
    std::string got;
    char buf[65536];
    for (;;) {
      // A zero timeout asks whether there is data without waiting, so the blocking read below is
      // reached only when it can return at once.
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, 0) != 1) return got;
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) return got;
      got.append(buf, static_cast<std::size_t>(n));
    }
  }
  int fds[2] = {-1, -1};
};

// Frame `i`: 1500 bytes that say which frame they are.
std::string numbered_frame(int i) {
  std::string f = "<" + std::to_string(i) + ">";
  // 1499 characters and the newline make 1500. The number ends at '>', so the reader can tell
  // which frame it has and compare it whole.
  f.resize(1499, '.');
  return f + "\n";
}

// Writes about 1.5 MB into a pipe of 4096 bytes that nobody reads, then reads it empty.
TEST(TerminalWriter, AReaderThatStopsHoldsNoFrameAndGetsTheNewestOnceItReadsAgain) {
  SmallPipe pipe;
  const int flags_before = ::fcntl(pipe.fds[1], F_GETFL);
  TerminalWriter writer(pipe.fds[1]);
  // A descriptor here means that the writer opened the pipe again for itself, which the check of
  // unchanged flags below relies on.
  ASSERT_GE(writer.room_descriptor(), 0);
  int left = 0;
  writer.set_on_left([&left] { ++left; });
  const auto start = Clock::now();
  // Frame 500 carries the only bell and comes long after the pipe is full, so the frame itself is
  // replaced while its bell has to survive.
  for (int i = 0; i < 1000; ++i) writer.write_frame(numbered_frame(i), i == 500);
  EXPECT_LT(Clock::now() - start, 2s) << "the writes waited for the reader";
  EXPECT_TRUE(writer.waiting_for_room());
  EXPECT_GE(left, 1);
  EXPECT_EQ(::fcntl(pipe.fds[1], F_GETFL), flags_before)
      << "the shared description's flags changed";

  // The reader comes back: what it gets is whole frames in order, the bell of a frame that
  // never went out, and last the newest frame.
  std::string got;
  // The limit of 100 rounds turns a writer that never catches up into a failed check instead of a
  // hang.
  for (int round = 0; round < 100 && writer.waiting_for_room(); ++round) {
    got += pipe.drain();
    writer.write_more();
  }
  // The last write_more may have put bytes in the pipe after the last drain.
  got += pipe.drain();
  EXPECT_FALSE(writer.waiting_for_room());
  std::vector<int> seen;
  std::size_t bells = 0;
  // Splits the output into single bell bytes and blocks of 1500. A frame cut short or mixed with
  // another fails the comparison at its own number.
  for (std::size_t at = 0; at < got.size();) {
    if (got[at] == '\a') {
      ++bells;
      ++at;
      continue;
    }
    const std::size_t close = got.find('>', at);
    ASSERT_NE(close, std::string::npos);
    const int i = std::stoi(got.substr(at + 1, close - at - 1));
    ASSERT_EQ(got.substr(at, 1500), numbered_frame(i)) << "frame " << i << " cut";
    seen.push_back(i);
    at += 1500;
  }
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), 999);
  EXPECT_LT(seen.size(), 10u);
  // Strictly rising numbers mean that no frame came twice or out of order; gaps are expected.
  for (std::size_t k = 1; k < seen.size(); ++k) EXPECT_LT(seen[k - 1], seen[k]);
  EXPECT_EQ(bells, 1u) << "the replaced frame's bell";
}

// The pipe is emptied after each frame, and 1500 bytes plus a bell always fit, so nothing may be
// replaced. In all 50 * 1500 bytes and 17 bells arrive, each bell just before its frame.
TEST(TerminalWriter, AReaderThatKeepsUpGetsEveryFrameAsGiven) {
  SmallPipe pipe;
  TerminalWriter writer(pipe.fds[1]);
  writer.set_on_left([] {});
  std::string expected;
  std::string got;
  for (int i = 0; i < 50; ++i) {
    const std::string f = numbered_frame(i);
    writer.write_frame(f, i % 3 == 0);
    expected += (i % 3 == 0 ? "\a" : "") + f;
    got += pipe.drain();
    ASSERT_FALSE(writer.waiting_for_room());
  }
  EXPECT_EQ(got, expected);
}

// Ten frames are 15000 bytes, far more than the pipe holds, so output is still waiting when finish
// is called. An unread pipe uses up the 150 ms; with the reader gone, the write fails and ends it
// early.
TEST(TerminalWriter, TheWayOutGivesUpWithinItsLimit) {
  struct Case {
    const char* name;
    bool pipe_closed;  // else full and unread
  };
  for (const Case c : {Case{"unread pipe", false}, Case{"reader gone", true}}) {
    SCOPED_TRACE(c.name);
    SmallPipe pipe;
    TerminalWriter writer(pipe.fds[1]);
    for (int i = 0; i < 10; ++i) writer.write_frame(numbered_frame(i), false);
    if (c.pipe_closed) {
      ::close(pipe.fds[0]);
      pipe.fds[0] = -1;
    }
    const auto start = Clock::now();
    writer.finish(150ms);
    EXPECT_LT(Clock::now() - start, 1s);
    // Holds in both cases because finish drops what it could not write.
    EXPECT_FALSE(writer.waiting_for_room());
    const auto again = Clock::now();
    write_within(pipe.fds[1], std::string(8192, 'c'), 150ms);  // more than it can take
    EXPECT_LT(Clock::now() - again, 1s);
  }
}

// The writer's descriptor must be non-blocking while the slave's own stays blocking, as other
// programs on the terminal share the latter.
TEST(TerminalWriter, ATerminalIsWrittenThroughADescriptionOfItsOwn) {
  int master = -1;
  int slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  {
    TerminalWriter writer(slave);
    ASSERT_GE(writer.room_descriptor(), 0);
    EXPECT_NE(writer.room_descriptor(), slave);
    EXPECT_NE(::fcntl(writer.room_descriptor(), F_GETFL) & O_NONBLOCK, 0);
    // Without a newline, the terminal's output processing has nothing to change, so the master
    // reads the same five bytes.
    writer.write_piece("hello");
    EXPECT_EQ(::fcntl(slave, F_GETFL) & O_NONBLOCK, 0) << "the terminal's own description";
    char buf[16] = {};
    pollfd p{master, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    EXPECT_EQ(std::string(buf, static_cast<std::size_t>(::read(master, buf, sizeof buf))), "hello");
  }
  ::close(master);
  ::close(slave);
}

// The file already holds 5 bytes and its offset stands behind them. Writing through a newly opened
// description would start at 0 and overwrite "head:", so there must be none, and room_descriptor
// gives -1.
TEST(TerminalWriter, AFileIsWrittenWhereItStands) {
  char path[] = "/tmp/am-writer-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "head:", 5), 5);
  {
    TerminalWriter writer(fd);
    EXPECT_EQ(writer.room_descriptor(), -1);
    writer.write_frame("frame", false);
    writer.write_piece("!");
  }
  char buf[32] = {};
  // pread reads from the start whatever the file offset is by now.
  const ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), "head:frame!");
  ::close(fd);
  ::unlink(path);
}

// Each of the four display calls must hand over exactly one frame, and only the tier A alert may
// ring.
TEST(TerminalWriter, TheDisplayHandsOverItsFramesWithTheBellOfATierAAlert) {
  struct Written {
    std::string bytes;
    bool frame;
    bool bell;
  };
  std::vector<Written> written;
  // The time callback always returns the same instant, so the clock cannot make two frames differ.
  DisplayOutput output{
      [&written](std::string_view b) { written.push_back({std::string(b), false, false}); },
      [](std::string_view) {},
      [] { return to_local(std::chrono::sys_time<std::chrono::nanoseconds>{}); }};
  output.frame = [&written](std::string_view f, bool bell) {
    written.push_back({std::string(f), true, bell});
  };
  DisplaySettings settings;
  settings.mode = DisplayMode::Compact;
  TerminalDisplay display(settings, std::move(output));
  AlertRow row;
  row.symbol = "AAA";
  row.tier = halvenor::QualityTier::A;
  display.add_alert(row);
  row.tier = halvenor::QualityTier::B;
  display.add_alert(row);
  display.render();
  display.clear();
  ASSERT_EQ(written.size(), 4u);
  EXPECT_TRUE(written[0].frame && written[0].bell) << "tier A";
  EXPECT_TRUE(written[1].frame && !written[1].bell) << "tier B";
  EXPECT_TRUE(written[2].frame && !written[2].bell) << "render";
  EXPECT_TRUE(written[3].frame && !written[3].bell) << "clear";
  // The expected text is built after clear has run, so clear must also leave the display's content
  // as it was.
  EXPECT_EQ(written[2].bytes, std::string(display.build_frame()));
  // Five bytes: the cursor goes up seven lines and back to the first column, so clear starts at
  // the top of the region.
  EXPECT_EQ(written[3].bytes.substr(0, 5), "\x1b[7A\r");
}

TEST(TerminalWriter, TheScreensRedrawAfterAResizeIsNeverReplacedByALaterFrame) {
  // A frame that starts again from a cleared screen hands the clearing and the legend over as
  // bytes that always go out, and only the region itself as a frame that a newer one may take
  // the place of.
  struct Written {
    std::string bytes;
    bool frame;
  };
  std::vector<Written> written;
  DisplayOutput output{
      [&written](std::string_view b) { written.push_back({std::string(b), false}); },
      [](std::string_view) {},
      [] { return to_local(std::chrono::sys_time<std::chrono::nanoseconds>{}); }};
  output.frame = [&written](std::string_view f, bool) { written.push_back({std::string(f), true}); };
  DisplaySettings settings;
  settings.mode = DisplayMode::Compact;
  TerminalDisplay display(settings, std::move(output));
  // The size is set before anything is drawn, so the later call counts as a resize: 140 columns
  // become 60 at the same height.
  display.set_terminal_size({140, 40});
  display.print_header();
  AlertRow row;
  row.symbol = "AAA";
  display.add_alert(row);
  ASSERT_TRUE(display.set_terminal_size({60, 40}));
  // Drops what the setup wrote, so the indexes below count from the first render after the resize.
  written.clear();
  display.render();
  display.render();
  // The first render gives the redraw and a frame, the second a frame alone: 2 + 1 = 3.
  ASSERT_EQ(written.size(), 3u);
  EXPECT_FALSE(written[0].frame);
  // The redraw moves the cursor to the top left corner and clears the screen; if a newer frame
  // could replace it, remains of the old width would stay visible.
  EXPECT_TRUE(written[0].bytes.starts_with("\x1b[H\x1b[2J")) << "the redraw, as a piece";
  EXPECT_TRUE(written[1].frame);
  EXPECT_EQ(written[1].bytes, written[2].bytes) << "the region alone, as any frame";
  EXPECT_FALSE(written[1].bytes.starts_with("\x1b[H"));
}

}  // namespace
}  // namespace alert_monitor
