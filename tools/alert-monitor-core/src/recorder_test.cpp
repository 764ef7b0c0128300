/*
 * Checks the exact text of record lines and file names, then runs recorders on real files in
 * temporary directories and compares file contents and captured warnings with what was offered. A
 * recorder is closed, explicitly or by leaving its scope, before its file is read, because closing
 * waits for the writer thread. Tests that look at warnings add a capture sink to the shared log
 * and take it off again at the end. Where timing decides which records get through, the checks are
 * written to hold for either outcome.
 */
#include "alert_monitor_core/recorder.hpp"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "alert_monitor_core/events.hpp"
#include "alert_monitor_core/log.hpp"
#include "alert_monitor_core/server_message.hpp"
#include "am_testing/log_capture.hpp"
#include "server_test_data.hpp"
#include "halvenor_types/json.hpp"

namespace alert_monitor {
namespace {

using test_data::kNewsData;
using test_data::kRowData;

namespace fs = std::filesystem;
using std::chrono::system_clock;

// Builds a time from UTC calendar fields. `timegm` ignores the TZ setting, so the result is the
// same on any machine; `tm` counts years from 1900 and months from 0, hence the two subtractions.
system_clock::time_point at_utc(int y, int mo, int d, int h, int mi, int s, long micros) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return system_clock::from_time_t(timegm(&tm)) + std::chrono::microseconds{micros};
}

// A file that does not exist gives an empty list, just like an empty one, and a last line without
// a line break still counts. Several checks below rely on both.
std::vector<std::string> lines_of(const fs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A fresh directory for one test, removed with its contents when the test leaves, also after a
// failed ASSERT. Declared before the recorders that write into it, it is destroyed after them.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "am-recorder-XXXXXX").string();
    // `mkdtemp` replaces the X characters in place, so it needs a writable string, and the path is
    // taken from its result.
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

TEST(RecordLine, Format) {
  struct Case {
    const char* name;
    system_clock::time_point received;
    RecordTransport transport;
    RecordType type;
    std::string_view data;
    std::string_view line;
  };
  // In the last case the white space around the body is cut, `\r\n` after the brace becomes two
  // blanks and the `\n` before the closing brace becomes one. The `\\n` inside the string is an
  // escape of two characters, not a line break, and stays as it is.
  const Case cases[] = {
      {"websocket alert", at_utc(2026, 12, 16, 19, 40, 1, 123456), RecordTransport::WebSocket,
       RecordType::Alert, R"({"symbol":"KTRA","price":4.1})",
       R"({"received":"2026-12-16T19:40:01.123456Z","transport":"websocket","type":"Alert","data":{"symbol":"KTRA","price":4.1}})"
       "\n"},
      {"quic news, whole second", at_utc(2027, 1, 2, 3, 4, 5, 0), RecordTransport::Quic,
       RecordType::NewsContext, R"({"symbol":"X"})",
       R"({"received":"2027-01-02T03:04:05.000000Z","transport":"quic","type":"NewsContext","data":{"symbol":"X"}})"
       "\n"},
      {"amqp body with line breaks and white space around", at_utc(2026, 12, 16, 0, 0, 0, 7),
       RecordTransport::Amqp, RecordType::Evaluated, "\n {\r\n\"a\": \"x\\ny\"\n}\n",
       R"({"received":"2026-12-16T00:00:00.000007Z","transport":"amqp","type":"Evaluated","data":{  "a": "x\ny" }})"
       "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string line = record_line(c.received, c.transport, c.type, c.data);
    EXPECT_EQ(line, c.line);
    // Exactly one line, and it is one JSON object.
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    // The line still ends in its line break here, which the parser accepts as trailing white
    // space.
    auto parsed = halvenor::json::parse(line);
    ASSERT_TRUE(parsed) << parsed.error().description;
    EXPECT_TRUE(parsed->is_object());
  }
}

TEST(RecordFileName, ExpandsStrftimeConversionsInLocalTime) {
  const char* old_tz = std::getenv("TZ");
  // Copied because the `setenv` below may invalidate the pointer that `getenv` returned.
  const std::string saved = old_tz ? old_tz : "";
  ::setenv("TZ", "UTC+5", 1);  // five hours behind UTC
  ::tzset();
  // 02:00 UTC is 21:00 on the previous day in the zone set above, so the name must carry the 16th
  // and the hour 21. A UTC conversion would give the 17th and 02.
  const auto t = at_utc(2026, 12, 17, 2, 0, 0, 0);
  EXPECT_EQ(record_file_name("/var/rec/%Y-%m-%d.jsonl", t), "/var/rec/2026-12-16.jsonl");
  EXPECT_EQ(record_file_name("plain.jsonl", t), "plain.jsonl");
  // `%%` marks the pattern as dated even though it stands for a plain percent sign, so it still
  // goes through strftime and comes out as one `%`.
  EXPECT_EQ(record_file_name("a%%b-%H", t), "a%b-21");
  if (old_tz) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST(Recorder, AppendsLinesToANewFileWithMode0600) {
  TempDir dir;
  const fs::path file = dir.path / "session.jsonl";
  {
    std::ofstream(dir.path / "other");  // unrelated
    Recorder recorder{file.string()};
    for (int i = 0; i < 100; ++i) {
      recorder.record(RecordTransport::WebSocket, RecordType::Alert,
                      "{\"n\":" + std::to_string(i) + "}");
    }
    // Waits until the queue is written, so the 100 lines are in the file before it is read.
    recorder.close();
    // Nothing after close.
    recorder.record(RecordTransport::WebSocket, RecordType::Alert, "{}");
  }
  const auto lines = lines_of(file);
  // Exactly 100: the record offered after `close` is neither queued nor counted.
  ASSERT_EQ(lines.size(), 100u);
  for (int i = 0; i < 100; ++i) {
    EXPECT_NE(lines[i].find("\"data\":{\"n\":" + std::to_string(i) + "}}"), std::string::npos)
        << lines[i];
  }
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask removes the file type bits, which `st_mode` holds as well.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // An existing file is appended to and keeps its own mode.
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  {
    Recorder recorder{file.string()};
    recorder.record(RecordTransport::Quic, RecordType::NewsContext, R"({"symbol":"X"})");
  }
  // The destructor has closed the recorder by now, so the new line follows the 100 old ones.
  EXPECT_EQ(lines_of(file).size(), 101u);
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// Three ways in which opening the file is refused, each with its own wording. The file is opened
// only for the first item, so the failure shows after a record, not in the constructor.
TEST(Recorder, AFailureIsOneWarningAndStopsRecording) {
  struct Case {
    const char* name;
    std::string path;
    std::string warning;
  };
  TempDir dir;
  const Case cases[] = {
      {"directory that does not exist", (dir.path / "missing" / "r.jsonl").string(),
       "Recording stopped: cannot open " + (dir.path / "missing" / "r.jsonl").string() +
           ": No such file or directory"},
      {"device", "/dev/full", "Recording stopped: cannot open /dev/full: is not a regular file"},
      {"link", (dir.path / "link.jsonl").string(),
       "Recording stopped: cannot open " + (dir.path / "link.jsonl").string() +
           ": is a symbolic link"},
  };
  // The link's target does not exist. An open that followed the link would create it, which the
  // check after the loop would notice.
  fs::create_symlink(dir.path / "elsewhere.jsonl", dir.path / "link.jsonl");
  auto sink = std::make_shared<am_testing::CaptureSink>();
  log::add_sink(sink);
  log::set_level(spdlog::level::info);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counts below are per case, so messages of the case before must go.
    sink->clear();
    Recorder recorder{c.path};
    // How many of these are queued before the writer fails depends on timing. Records queued
    // earlier are discarded by the writer and later ones are turned away in `record`, but both
    // kinds count as received, so the total is 20 either way.
    for (int i = 0; i < 20; ++i) recorder.record(RecordTransport::Amqp, RecordType::Evaluated, "{}");
    recorder.close();
    // Checked after `close`, when the writer has met the error; before that the answer could still
    // be true.
    EXPECT_FALSE(recorder.recording());
    EXPECT_EQ(sink->count(spdlog::level::warn, c.warning), 1u);
    // Counts by the common beginning, so a second warning with another reason would be noticed
    // too.
    EXPECT_EQ(sink->count_containing("Recording stopped"), 1u);
    EXPECT_EQ(sink->count(spdlog::level::warn, "Recording ended: 20 of 20 records not written"),
              1u);
  }
  EXPECT_FALSE(fs::exists(dir.path / "elsewhere.jsonl"));
  log::remove_sink(sink);
}

// A write the file system refuses stops recording the same way; the lines written before it
// stay, and the exit line counts the rest.
TEST(Recorder, AFailedWriteIsOneWarningAndTheRestIsCounted) {
  TempDir dir;
  const fs::path file = dir.path / "r.jsonl";
  auto sink = std::make_shared<am_testing::CaptureSink>();
  log::add_sink(sink);
  log::set_level(spdlog::level::info);
  // Used only for its length. The time has a fixed width, so the lines recorded below are just as
  // long.
  const std::string line =
      record_line(system_clock::now(), RecordTransport::Amqp, RecordType::Evaluated, "{}");
  // The file may grow by three lines and a half: the fourth write is cut short.
  ::rlimit old_limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // By default SIGXFSZ ends the process when a write passes the limit. It has to be ignored before
  // the limit is lowered.
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  ::rlimit small = old_limit;
  // Multiplied before dividing, so the half line is kept: for a line of 90 bytes the limit is 315,
  // which is three lines and 45 bytes. Only the soft limit changes, so the old value can be put
  // back without privileges.
  small.rlim_cur = line.size() * 7 / 2;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  {
    Recorder recorder{file.string()};
    for (int i = 0; i < 10; ++i) {
      recorder.record(RecordTransport::Amqp, RecordType::Evaluated, "{}");
    }
    // Closing inside this scope makes the writer finish while the small limit is still in force.
    recorder.close();
    EXPECT_FALSE(recorder.recording());
  }
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(sink->count(spdlog::level::warn,
                        "Recording stopped: cannot write to " + file.string() +
                            ": No space left on device"),
            1u);
  // Three whole lines count as written. The torn fourth and the six after it make up the 7.
  EXPECT_EQ(sink->count(spdlog::level::warn, "Recording ended: 7 of 10 records not written"), 1u);
  EXPECT_EQ(lines_of(file).size(), 4u);  // the last one torn
  log::remove_sink(sink);
}

// The queue's decisions, step by step on a made-up clock: what fits is queued, what does not is
// dropped, one warning when dropping starts and then a count at most once a minute.
TEST(RecordQueueLimit, DropsWhatDoesNotFitAndReportsAtMostOnceAMinute) {
  struct Step {
    const char* name;
    bool release;  // give `bytes` back instead of offering them
    std::size_t bytes;
    // Seconds after `start`. Release steps do not use it, nor the two expected values below.
    int at_s;
    bool accepted;
    std::optional<std::string> warning;
  };
  // The bytes held go 600, 1000, 400 after the release, then 900, which leaves room for 100 but
  // not for 101. The first warning comes at second 1, so the next is due at 61 and covers the
  // drops at 30, 50 and 61. Those at 100 and 110 stay quiet and are reported with the one at 400.
  // Releasing 5000 while 900 are held brings the count to 0.
  const Step steps[] = {
      {"fits", false, 600, 0, true, std::nullopt},
      {"fits exactly", false, 400, 0, true, std::nullopt},
      {"first drop", false, 1, 1, false,
       "Recording falls behind: 1000 bytes are waiting for the disk, records are dropped until "
       "it catches up"},
      {"dropped within the minute", false, 10, 30, false, std::nullopt},
      {"room again", true, 600, 40, true, std::nullopt},
      {"queued again", false, 500, 41, true, std::nullopt},
      {"larger than the room", false, 101, 50, false, std::nullopt},
      {"a minute after the warning", false, 101, 61, false,
       "Recording falls behind: 3 more records dropped (4 in all)"},
      {"quiet after the count", false, 101, 100, false, std::nullopt},
      {"empty queue", true, 5000, 101, true, std::nullopt},
      {"larger than the whole limit", false, 1001, 110, false, std::nullopt},
      {"fits the empty queue", false, 1000, 111, true, std::nullopt},
      {"long after", true, 1000, 400, true, std::nullopt},
      {"a drop long after reports at once", false, 2000, 400, false,
       "Recording falls behind: 3 more records dropped (7 in all)"},
      {"one more a minute later", false, 2000, 460, false,
       "Recording falls behind: 1 more record dropped (8 in all)"},
  };
  RecordQueueLimit limit{1000};
  const auto start = std::chrono::steady_clock::time_point{} + std::chrono::hours{1};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.release) {
      limit.release(step.bytes);
      continue;
    }
    const auto admission = limit.admit(step.bytes, start + std::chrono::seconds{step.at_s});
    EXPECT_EQ(admission.accepted, step.accepted);
    EXPECT_EQ(admission.warning, step.warning);
  }
  EXPECT_EQ(limit.dropped(), 8u);
  // The release at second 400 emptied the queue, and the refused offers after it must not have
  // added anything.
  EXPECT_EQ(limit.queued_bytes(), 0u);
}

// A writer that cannot keep up (here: a queue with no room at all) loses records, and says so:
// one warning when dropping starts and, at close, how many were not written.
TEST(Recorder, RecordsBeyondTheQueueAreDroppedAndCounted) {
  TempDir dir;
  const fs::path file = dir.path / "r.jsonl";
  auto sink = std::make_shared<am_testing::CaptureSink>();
  log::add_sink(sink);
  log::set_level(spdlog::level::info);
  {
    // An item counts its own size besides its text, so even the shortest record is larger than no
    // room.
    Recorder recorder{file.string(), /*queue_limit=*/0};
    for (int i = 0; i < 50; ++i) recorder.record(RecordTransport::Quic, RecordType::Alert, "{}");
    recorder.close();
    EXPECT_TRUE(recorder.recording());  // dropping is not a failure: later records may fit
  }
  EXPECT_EQ(sink->count(spdlog::level::warn,
                        "Recording falls behind: 0 bytes are waiting for the disk, records are "
                        "dropped until it catches up"),
            1u);
  // The drops after the first fall within the same minute and add no second message.
  EXPECT_EQ(sink->count_containing("Recording falls behind"), 1u);
  EXPECT_EQ(sink->count(spdlog::level::warn, "Recording ended: 50 of 50 records not written"), 1u);
  // The writer opens the file for its first item and gets none here, so there is no file to read.
  EXPECT_TRUE(lines_of(file).empty());

  // With room for a few lines, whatever the writer did not take in time is missing from the file
  // and counted, never more and never less.
  sink->clear();
  fs::remove(file);
  constexpr int kOffered = 2000;
  {
    // How many records get through depends on how fast the writer is. The checks below compare the
    // file with the warnings instead of expecting a fixed number.
    Recorder recorder{file.string(), /*queue_limit=*/1000};
    for (int i = 0; i < kOffered; ++i) {
      recorder.record(RecordTransport::Quic, RecordType::Alert,
                      "{\"n\":" + std::to_string(i) + "}");
    }
  }
  const auto written = lines_of(file);
  // The recorder is closed by now, so whatever is not in the file was dropped at the queue.
  const std::size_t lost = kOffered - written.size();
  // Both outcomes are valid: with losses there is one warning at the start and the exact count at
  // the end; without any, the log stays silent.
  if (lost > 0) {
    EXPECT_EQ(sink->count_containing("records are dropped until it catches up"), 1u);
    EXPECT_EQ(sink->count(spdlog::level::warn, "Recording ended: " + std::to_string(lost) +
                                                   " of 2000 records not written"),
              1u);
  } else {
    EXPECT_EQ(sink->count_containing("Recording"), 0u);
  }
  for (std::size_t i = 1; i < written.size(); ++i) {  // what was written stays in order
    const auto n_of = [](const std::string& line) {
      // The search text is four characters long, so this is the position of the first digit;
      // `stoi` stops at the brace after the number.
      const auto at = line.find("\"n\":") + 4;
      return std::stoi(line.substr(at));
    };
    // Increasing, but not necessarily by one, since dropped records leave gaps.
    EXPECT_LT(n_of(written[i - 1]), n_of(written[i]));
  }

  // With room for everything, nothing is said at close.
  sink->clear();
  fs::remove(file);
  sink->clear();
  {
    Recorder recorder{file.string()};
    for (int i = 0; i < 50; ++i) recorder.record(RecordTransport::Quic, RecordType::Alert, "{}");
  }
  EXPECT_EQ(lines_of(file).size(), 50u);
  EXPECT_EQ(sink->count_containing("Recording"), 0u);
  log::remove_sink(sink);
}

// What a server text leaves in the recording: the data value as the text holds it, or nothing.
TEST(Recorder, ServerMessagesThatDecodeAreRecordedWithTheirDataAsReceived) {
  struct Case {
    const char* name;
    std::string text;
    ServerTransport transport;
    std::string expected;  // the line's tail from "transport"; empty: not recorded
  };
  const std::string row(kRowData);
  const std::string news(kNewsData);
  // The expected tails repeat the row and news texts unchanged, which shows that the data is taken
  // from the message text and not written anew from decoded values. In the array form the line
  // breaks lie outside the data value and disappear.
  const Case cases[] = {
      {"object form alert", R"({"type":"Alert","data":)" + row + "}", ServerTransport::WebSocket,
       R"("transport":"websocket","type":"Alert","data":)" + row + "}"},
      {"data before type, over QUIC", R"({"data":)" + news + R"(,"type":"NewsContext"})",
       ServerTransport::Quic, R"("transport":"quic","type":"NewsContext","data":)" + news + "}"},
      {"array form with line breaks", "[\"Alert\",\r\n" + row + "\n]", ServerTransport::WebSocket,
       R"("transport":"websocket","type":"Alert","data":)" + row + "}"},
      {"ping", R"({"type":"Ping"})", ServerTransport::WebSocket, ""},
      {"status", R"({"type":"Status","data":{"connected":true}})", ServerTransport::Quic, ""},
      {"does not decode", R"({"type":"Alert","data":{"symbol":"X"}})", ServerTransport::WebSocket,
       ""},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A file of its own for each case, so that an empty result cannot be hidden by lines of
    // another case.
    const fs::path file = dir.path / (std::string(c.name) + ".jsonl");
    auto recorder = std::make_shared<Recorder>(file.string());
    auto channel = make_alert_channel();
    {
      EventBatch batch(channel.sender);
      handle_server_text(c.text, c.transport, batch, [] {}, recorder.get());
    }
    recorder->close();
    const auto lines = lines_of(file);
    if (c.expected.empty()) {
      // Holds as well when the file was never created, which is what happens if nothing is
      // recorded.
      EXPECT_TRUE(lines.empty());
      continue;
    }
    ASSERT_EQ(lines.size(), 1u);
    // Starts behind the time of receipt, which comes from the real clock and differs from run to
    // run.
    EXPECT_EQ(lines[0].substr(lines[0].find("\"transport\"")), c.expected);
  }
}

}  // namespace
}  // namespace alert_monitor
