// Random displays drawn by the table-driven display and by the reference copy of the frame code
// it replaced must give the same bytes: every frame, every bell, in both modes.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "alert_monitor_tui/display.hpp"
#include "testing/reference_frame.hpp"

namespace alert_monitor {
namespace {

using halvenor::AlertType;
using halvenor::QualityTier;

// Display number d is drawn from kFirstSeed + d, so the seed named in a failure is enough to build
// that one display again without running those before it.
constexpr std::uint64_t kFirstSeed = 20240501;
constexpr int kDisplays = 4000;
constexpr int kMaxOperations = 12;

// All values come from the one engine, so the order of calls decides every one of them. Adding,
// removing or moving a draw changes everything a seed produces after it. The standard
// distributions may also differ between library implementations, so a seed names the same display
// only with the same library.
class RandomRows {
 public:
  explicit RandomRows(std::uint64_t seed) : rng_(seed) {}

  bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }
  // Needs n of at least 1: with 0, n - 1 would wrap to the largest size_t. This is why the symbol
  // picks test for an empty list first.
  std::size_t below(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
  }
  template <class T, std::size_t N>
  const T& pick(const std::array<T, N>& from) {
    return from[below(N)];
  }

  // UTF-8 text of one to four bytes per character, with lengths clustered around the widths
  // and cuts of the view.
  std::string text() {
    static constexpr std::array<std::string_view, 20> pieces = {"A", "b", "Z", "0",  "9", " ", ".",
                                                                "-", "/", "|", ",",  "$", "%", "é",
                                                                "μ", "€", "─", "中", "😀", "x"};
    static constexpr std::array<std::size_t, 12> edges = {3,  5,  6,  8,  9,  11,
                                                          12, 27, 30, 35, 82, 85};
    std::size_t length;
    // Three texts in ten have 0 to 8 pieces, four lie within two of an edge, and three have 0 to
    // 120.
    const std::size_t shape = below(10);
    if (shape < 3) {
      length = below(9);
    } else if (shape < 7) {
      // The smallest edge is 3, so the unsigned subtraction can't wrap: 3 + 0 - 2 is 1. Edge 30
      // gives 28 to 32, both sides of the cut.
      length = pick(edges) + below(5) - 2;
    } else {
      length = below(121);
    }
    const bool ascii = chance(0.5);
    std::string out;
    for (std::size_t i = 0; i < length; ++i) out += ascii ? pieces[below(14)] : pick(pieces);
    return out;
  }

  std::optional<std::string> maybe_text() {
    if (chance(0.25)) return std::nullopt;
    return text();
  }

  double number() {
    // Values where formatting changes its mind: 0.125 is exact in binary and so a true tie at two
    // decimals, -0.0 has a sign to keep, and 999.95 and 999.94 fall on either side of a rounding
    // step at one decimal.
    static constexpr std::array<double, 16> special = {
        0.0,   -0.0,   999.95, 999.94, 999.9499999, 9999.995, 0.125, 0.005,
        1e300, -1e300, 5e-324, -1.005, 12.345,      99.995,   1e7,   -1e7};
    const std::size_t shape = below(10);
    if (shape == 0) return pick(special);
    if (shape == 1) {
      static constexpr std::array<double, 3> odd = {std::numeric_limits<double>::quiet_NaN(),
                                                    std::numeric_limits<double>::infinity(),
                                                    -std::numeric_limits<double>::infinity()};
      return pick(odd);
    }
    // The exponent is drawn evenly, not the value, so 0.001 to 0.01 comes up as often as a million
    // to ten million and cells of every width get filled.
    const double magnitude = std::pow(10.0, std::uniform_real_distribution<double>(-3, 7)(rng_));
    double value = chance(0.3) ? -magnitude : magnitude;
    if (chance(0.4)) value = std::round(value * 1000) / 1000;  // ties at 2 decimals
    return value;
  }

  std::optional<float> sentiment() {
    if (chance(0.3)) return std::nullopt;
    // The headline changes colour at 0.7 and -0.7, so the values on the limits and just inside
    // them are drawn often.
    static constexpr std::array<float, 6> edges = {0.7f,        -0.7f, 0.6999999f,
                                                   -0.6999999f, 0.0f,  -0.0f};
    if (chance(0.3)) return pick(edges);
    return std::uniform_real_distribution<float>(-1.5f, 1.5f)(rng_);
  }

  halvenor::Instant instant() {
    // Anywhere in the years 0001-9999.
    const auto secs = std::uniform_int_distribution<std::int64_t>(-62'135'596'800,
                                                                  253'402'300'799)(rng_);
    // Added to the whole seconds and never negative, so an instant before 1970 also moves forward
    // within its second.
    const auto ns = std::uniform_int_distribution<std::int64_t>(0, 999'999'999)(rng_);
    return halvenor::Instant{std::chrono::sys_seconds{std::chrono::seconds{secs}},
                             std::chrono::nanoseconds{ns}};
  }

  LocalDateTime local_time() {
    // Up to 14 hours either way, in seconds. At the ends of the instant range this carries the
    // local day out of the years 0001-9999.
    const auto offset =
        chance(0.2) ? 0 : std::uniform_int_distribution<std::int32_t>(-50'400, 50'400)(rng_);
    return LocalDateTime{instant(), offset};
  }

  std::vector<std::string> keywords() {
    std::vector<std::string> out(below(5));
    for (auto& k : out) {
      k = text();
      // A text of 47 bytes is left with 7, and one of 40 with none, so empty keywords occur as
      // well.
      if (k.size() > 20) k.resize(k.size() % 20);  // may cut a character in two, as bad input can
    }
    return out;
  }

  AlertRow row(const std::vector<std::string>& symbols) {
    static constexpr std::array<char32_t, 10> codes = {U'H', U'L', U'V', U'T', U'B',
                                                       U'S', U'M', U'μ', U'€', U'😀'};
    AlertRow r;
    r.timestamp = local_time();
    if (chance(0.7)) r.bar_timestamp = local_time();
    r.symbol = symbols.empty() || chance(0.3) ? text() : symbols[below(symbols.size())];
    // One kind in twenty is outside the enumeration, as a corrupted value would be.
    r.alert_type = static_cast<AlertType>(below(20) == 0 ? 7 : below(7));
    // The second choice stays below the surrogates, which start at 0xD800, so each value has a
    // UTF-8 form; control characters and zero are among them.
    r.alert_type_code = chance(0.8) ? pick(codes) : static_cast<char32_t>(below(0xD800));
    r.price = number();
    r.move_percent = number();
    r.volume_display = text();
    if (chance(0.5)) r.volume_display.resize(r.volume_display.size() % 9);
    r.volume_ratio = number();
    r.tier = static_cast<QualityTier>(below(3));
    // Drawn apart from r.tier, so the letter shown may disagree with the tier. A display that took
    // the filter, bell or colour from the text would be found out.
    r.tier_display = chance(0.8) ? std::string(1, static_cast<char>('A' + below(3))) : text();
    r.country = maybe_text();
    r.float_display = maybe_text();
    if (chance(0.5)) r.reverse_split_date = instant();
    r.company_name = maybe_text();
    r.sector = maybe_text();
    r.industry = maybe_text();
    r.data_source = maybe_text();
    r.has_breaking_news = chance(0.5);
    r.breaking_news_keywords = keywords();
    r.news_sentiment = sentiment();
    r.news_headline = maybe_text();
    return r;
  }

  DisplaySettings settings() {
    // 3 stands twice to be picked twice as often; 0 gives a region with no row lines.
    static constexpr std::array<std::size_t, 8> lines = {0, 1, 2, 3, 3, 5, 10, 50};
    static constexpr std::array<std::size_t, 6> limits = {0, 1, 3, 5, 60, 1000};
    DisplaySettings s;
    s.display_lines = pick(lines);
    s.max_alerts = pick(limits);
    s.audio_alerts = chance(0.5);
    s.mode = chance(0.5) ? DisplayMode::Standard : DisplayMode::Compact;
    s.min_tier = static_cast<QualityTier>(below(3));
    return s;
  }

 private:
  std::mt19937_64 rng_;
};

// The first line where two frames differ, for the failure message.
std::string first_difference(std::string_view got, std::string_view want) {
  std::size_t line = 0;
  std::size_t start = 0;
  // When one frame is the beginning of the other, the loop runs out with `start` at the last line
  // begun in both, so the message shows where the shorter one stops.
  for (std::size_t i = 0; i < std::min(got.size(), want.size()); ++i) {
    if (got[i] != want[i]) break;
    if (got[i] == '\n') {
      ++line;
      start = i + 1;
    }
  }
  const auto line_of = [start](std::string_view s) {
    const auto rest = s.substr(std::min(start, s.size()));
    return std::string(rest.substr(0, rest.find('\n')));
  };
  return "line " + std::to_string(line) + "\n got: " + line_of(got) + "\nwant: " + line_of(want);
}

TEST(DisplayFrames, RandomDisplaysMatchTheReferenceByteForByte) {
  for (int d = 0; d < kDisplays; ++d) {
    const std::uint64_t seed = kFirstSeed + static_cast<std::uint64_t>(d);
    RandomRows random(seed);
    const DisplaySettings s = random.settings();
    // The display's clock reads this variable by reference, and the reference frame is given the
    // same variable, so both show one time. It has to outlive the display.
    LocalDateTime now = random.local_time();
    std::vector<std::string> writes;
    TerminalDisplay display(s,
                            DisplayOutput{[&writes](std::string_view b) { writes.emplace_back(b); },
                                          [](std::string_view) {}, [&now] { return now; }});
    // Symbols of rows the filter drops go in too, so a later news update may name a symbol that no
    // held row has.
    std::vector<std::string> symbols;
    // The rows the display should hold, newest first, kept here as plainly as possible: the
    // reference frame is drawn from them, not from the display's own buffer.
    std::deque<AlertRow> held;
    const std::size_t operations = random.below(kMaxOperations + 1);
    for (std::size_t op = 0; op < operations; ++op) {
      const std::size_t written = writes.size();
      now = random.local_time();
      std::string expected_prefix;
      bool draws = true;
      const std::size_t kind = random.below(10);
      if (kind < 6) {
        AlertRow row = random.row(symbols);
        symbols.push_back(row.symbol);
        draws = halvenor::tier_passes(row.tier, s.min_tier);
        if (draws && s.audio_alerts && row.tier == QualityTier::A) expected_prefix = "\x07";
        // Copied before the move into the display below, which leaves `row` unusable for
        // comparison.
        if (draws) held.push_front(row);
        // At most one row is added per operation, so one pop is enough. With max_alerts at 0 it
        // takes away the row just pushed.
        if (held.size() > s.max_alerts) held.pop_back();
        display.add_alert(std::move(row));
      } else if (kind < 9) {
        const std::string symbol = symbols.empty() || random.chance(0.2)
                                       ? random.text()
                                       : symbols[random.below(symbols.size())];
        // Stays false unless a held row has the symbol: an update that changes nothing must not
        // write.
        draws = false;
        const std::string headline = random.text();
        const std::optional<std::string> time = random.maybe_text();
        const std::vector<std::string> keywords = random.keywords();
        const std::optional<float> sentiment = random.sentiment();
        for (AlertRow& r : held) {
          if (r.symbol != symbol) continue;
          draws = true;
          r.has_breaking_news = true;
          r.news_headline = headline;
          r.latest_news_ts = time;
          r.breaking_news_keywords = keywords;
          // A missing sentiment keeps the row's earlier one, while a missing time above does
          // overwrite.
          if (sentiment) r.news_sentiment = sentiment;
        }
        display.update_news_context(symbol, headline, time, keywords, sentiment);
      } else {
        display.render();
      }
      // Checked before writes.back() is read, which would otherwise be an older frame, or
      // undefined on an empty list.
      ASSERT_EQ(writes.size(), written + (draws ? 1 : 0)) << "seed " << seed << " op " << op;
      if (!draws) continue;
      const std::string want = expected_prefix + reference_display::frame(s, held, now);
      // Not ASSERT_EQ: a frame is kilobytes; the first differing line says enough.
      ASSERT_TRUE(writes.back() == want)
          << "seed " << seed << " op " << op << ", " << first_difference(writes.back(), want);
    }
    ASSERT_EQ(display.rows().size(), held.size()) << "seed " << seed;
    // Covers displays that had no operation, and those whose last one drew nothing although the
    // clock had moved.
    const std::string want = reference_display::frame(s, held, now);
    const std::string_view got = display.build_frame();
    ASSERT_TRUE(got == want) << "seed " << seed << ", " << first_difference(got, want);
  }
}

}  // namespace
}  // namespace alert_monitor
