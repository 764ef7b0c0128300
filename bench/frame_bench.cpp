// Frame cost: building one frame of the alert table (without a known terminal size, in a
// terminal as wide as the box, and in one of 80 columns), and adding one alert (filter, buffer,
// frame, write; the same three ways), against a plain copy of the same number of bytes.
//
// The rows are the alerts of alert-feed's sample file decoded the way the WebSocket consumer
// decodes them, so the cells hold realistic text. The display writes into a writer that counts
// calls and bytes and discards them, or into /dev/null with write(2).
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "alert_monitor_core/formatter.hpp"
#include "alert_monitor_tui/display.hpp"
#include "halvenor_types/json.hpp"

namespace am = alert_monitor;

namespace {

// The "Alert" lines of the sample file, decoded to rows.
std::vector<am::AlertRow> sample_rows() {
  std::vector<am::AlertRow> rows;
  std::ifstream in(AM_SAMPLE_ALERTS);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(R"("type":"Alert")") == std::string::npos) continue;
    auto v = halvenor::json::parse(line);
    if (!v) continue;
    for (const auto& m : v->members) {
      if (m.name != "data") continue;
      if (auto row = am::AlertRow::from_json(m.value)) rows.push_back(std::move(*row));
    }
  }
  return rows;
}

const std::vector<am::AlertRow>& rows() {
  static const std::vector<am::AlertRow> r = sample_rows();
  return r;
}

struct Sink {
  std::size_t calls = 0;
  std::size_t bytes = 0;
};

am::DisplayOutput counting_output(Sink& sink) {
  return am::DisplayOutput{
      [&sink](std::string_view b) {
        ++sink.calls;
        sink.bytes += b.size();
        benchmark::DoNotOptimize(b.data());
      },
      [](std::string_view) {},
      [] { return am::to_local(std::chrono::sys_seconds{std::chrono::seconds(1'765'800'000)}); }};
}

struct Shape {
  const char* name;
  am::DisplayMode mode;
  std::size_t lines;
  bool headlines;
};

constexpr Shape kShapes[] = {
    {"compact3", am::DisplayMode::Compact, 3, false},
    {"standard3", am::DisplayMode::Standard, 3, false},
    {"standard50_headlines", am::DisplayMode::Standard, 50, true},
};

am::DisplaySettings settings_of(const Shape& shape) {
  am::DisplaySettings s;
  s.mode = shape.mode;
  s.display_lines = shape.lines;
  s.max_alerts = 1000;
  s.audio_alerts = false;
  return s;
}

// A display of `shape` holding `shape.lines` rows (filled from the samples, round robin).
am::TerminalDisplay filled_display(const Shape& shape, Sink& sink) {
  am::TerminalDisplay display(settings_of(shape), counting_output(sink));
  for (std::size_t i = 0; i < shape.lines; ++i) {
    am::AlertRow row = rows()[i % rows().size()];
    if (shape.headlines) {
      row.has_breaking_news = true;
      row.news_headline = "Kestra Biotherapeutics announces positive Phase 2 topline results in "
                          "its lead oncology programme";
      row.breaking_news_keywords = {"phase 2", "topline"};
      row.news_sentiment = 0.72f;
    }
    display.add_alert(std::move(row));
  }
  return display;
}

std::size_t frame_bytes(const Shape& shape) {
  Sink sink;
  auto display = filled_display(shape, sink);
  return display.build_frame().size();
}

// `columns` 0: no known terminal size, as on a pipe.
void BM_BuildFrame(benchmark::State& state, Shape shape, std::size_t columns) {
  Sink sink;
  auto display = filled_display(shape, sink);
  if (columns != 0) display.set_terminal_size({columns, 200});
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string_view f = display.build_frame();
    benchmark::DoNotOptimize(f.data());
    bytes = f.size();
  }
  state.counters["bytes_per_frame"] = static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// One alert as the main loop hands it over: a decoded row moved in, the buffer (full at 1000
// rows) trimmed, the frame built and handed to the writer. The rows are copied outside the
// timed region, a batch at a time.
void BM_AddAlert(benchmark::State& state, Shape shape, std::size_t columns) {
  Sink sink;
  auto display = filled_display(shape, sink);
  if (columns != 0) display.set_terminal_size({columns, 200});
  for (std::size_t k = display.rows().size(); k < 1000; ++k) {
    display.add_alert(rows()[k % rows().size()]);
  }
  constexpr std::size_t kBatch = 1024;
  std::vector<am::AlertRow> batch;
  std::size_t next = kBatch;
  std::size_t i = 0;
  const std::size_t calls_before = sink.calls;
  for (auto _ : state) {
    if (next == kBatch) {
      state.PauseTiming();
      batch.clear();
      for (std::size_t k = 0; k < kBatch; ++k) batch.push_back(rows()[i++ % rows().size()]);
      next = 0;
      state.ResumeTiming();
    }
    display.add_alert(std::move(batch[next++]));
  }
  state.counters["writes_per_alert"] =
      static_cast<double>(sink.calls - calls_before) / static_cast<double>(state.iterations());
}

// The same frame written to /dev/null with one write(2): build plus the system call.
void BM_RenderToDevNull(benchmark::State& state, Shape shape) {
  const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  Sink sink;
  am::TerminalDisplay display(settings_of(shape), am::DisplayOutput{
      [fd, &sink](std::string_view b) {
        ++sink.calls;
        am::write_all_ignoring_errors(fd, b);
      },
      [](std::string_view) {},
      [] { return am::to_local(std::chrono::sys_seconds{std::chrono::seconds(1'765'800'000)}); }});
  for (std::size_t k = 0; k < shape.lines; ++k) display.add_alert(rows()[k % rows().size()]);
  const std::size_t calls_before = sink.calls;
  for (auto _ : state) display.render();
  state.counters["writes_per_frame"] =
      static_cast<double>(sink.calls - calls_before) / static_cast<double>(state.iterations());
  ::close(fd);
}

// References: a plain copy of the same number of bytes, and one write(2) of them to /dev/null.
void BM_Memcpy(benchmark::State& state, std::size_t bytes) {
  std::vector<char> from(bytes, 'x');
  std::vector<char> to(bytes);
  for (auto _ : state) {
    benchmark::DoNotOptimize(from.data());
    std::memcpy(to.data(), from.data(), bytes);
    benchmark::ClobberMemory();
  }
  state.counters["bytes_per_frame"] = static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_WriteDevNull(benchmark::State& state, std::size_t bytes) {
  const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  std::string from(bytes, 'x');
  for (auto _ : state) am::write_all_ignoring_errors(fd, from);
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (rows().empty()) {
    std::fprintf(stderr, "frame_bench: no sample alerts in %s\n", AM_SAMPLE_ALERTS);
    return 1;
  }
  for (const Shape& shape : kShapes) {
    const std::string name = shape.name;
    const std::size_t bytes = frame_bytes(shape);
    benchmark::RegisterBenchmark(("BM_BuildFrame/" + name).c_str(), BM_BuildFrame, shape, 0);
    // In a terminal exactly as wide as the box, and in one of 80 columns.
    benchmark::RegisterBenchmark(("BM_BuildFrame/" + name + "/w102").c_str(), BM_BuildFrame, shape,
                                 102);
    benchmark::RegisterBenchmark(("BM_BuildFrame/" + name + "/w80").c_str(), BM_BuildFrame, shape,
                                 80);
    benchmark::RegisterBenchmark(("BM_Memcpy/" + name).c_str(), BM_Memcpy, bytes);
    benchmark::RegisterBenchmark(("BM_AddAlert/" + name).c_str(), BM_AddAlert, shape, 0);
    benchmark::RegisterBenchmark(("BM_AddAlert/" + name + "/w102").c_str(), BM_AddAlert, shape,
                                 102);
    benchmark::RegisterBenchmark(("BM_AddAlert/" + name + "/w80").c_str(), BM_AddAlert, shape, 80);
    benchmark::RegisterBenchmark(("BM_RenderToDevNull/" + name).c_str(), BM_RenderToDevNull, shape);
    benchmark::RegisterBenchmark(("BM_WriteDevNull/" + name).c_str(), BM_WriteDevNull, bytes);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
