/*
 * Turns alert records into display rows, with numbers, sizes and times made into short texts, and
 * reads the same rows back from JSON. from_evaluated builds on from_enriched and then replaces the
 * evaluation fields, while from_json fills a row through the kRowFields table and takes its
 * display texts as received. On each of these paths keep_terminal_safe runs after the texts are
 * set. The row's own time and its bar time go through to_local, so they carry the zone of the
 * process that builds the row, not of the sender. to_local keeps recent zone offsets per thread.
 */
#include "alert_monitor_core/formatter.hpp"

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "alert_monitor_core/terminal_text.hpp"
#include "halvenor_types/decode.hpp"
#include "halvenor_types/decode_events.hpp"

namespace alert_monitor {

namespace {

using halvenor::AlertType;
using halvenor::Instant;

// Letter and label of one alert type. from_enriched uses the enumerator's value directly as the
// index into kTypeTexts, so the table's order and length have to follow AlertType. The views point
// at string literals and stay valid for the program's life.
struct TypeText {
  char32_t code;
  std::string_view display;
};

// Indexed by AlertType.
constexpr std::array<TypeText, 7> kTypeTexts = {{
    {U'H', "HOD Break"},
    {U'L', "LOD Break"},
    {U'V', "Volume Accel"},
    {U'T', "Top Reversal"},
    {U'B', "Bottom Reversal"},
    {U'S', "Squeeze"},
    {U'M', "Micro Squeeze"},
}};

std::optional<LocalDateTime> to_local_opt(const std::optional<Instant>& instant) {
  if (!instant) return std::nullopt;
  return to_local(*instant);
}

// Figures of the row that depend on which alternative the details hold.
struct DetailFigures {
  double move_amount = 0.0;
  double move_percent = 0.0;
  std::string text;
  // Stays empty for the two reversals, which fill reversal_signals instead.
  std::optional<Instant> bar_timestamp;
  std::vector<std::string> reversal_signals;
};

// Picks the branch by the type the variant holds, not by the alert's alert_type, which is not
// looked at here. Signs differ by branch: breaks and top reversals give price minus level, bottom
// reversals and squeezes give level minus price. A HOD break at 10.0 over 9.5 moves 0.5; a bottom
// reversal at 10.0 with a low of 9.0 moves -1.0.
DetailFigures figures_of(const halvenor::AlertDetails& details, double price) {
  DetailFigures f;
  std::visit(
      [&](const auto& d) {
        using T = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<T, halvenor::HodBreak>) {
          f.move_amount = price - d.previous_hod;
          f.move_percent = d.percent_above_hod;
          f.text = fmt::format("Lvl: ${}", format_fixed(d.previous_hod, 2));
          f.bar_timestamp = d.bar_timestamp;
        } else if constexpr (std::is_same_v<T, halvenor::LodBreak>) {
          f.move_amount = price - d.previous_lod;
          // The record holds the distance below the low as a positive number, so it is negated for
          // the row. A distance of 0.0 becomes -0.0, which format_fixed shows as -0.00.
          f.move_percent = -d.percent_below_lod;
          f.text = fmt::format("Lvl: ${}", format_fixed(d.previous_lod, 2));
          f.bar_timestamp = d.bar_timestamp;
        } else if constexpr (std::is_same_v<T, halvenor::VolumeAcceleration>) {
          f.move_amount = 0.0;
          // An unknown price change becomes 0.0, so the row cannot tell it from a change of zero.
          f.move_percent = d.price_change_pct.value_or(0.0);
          f.text = fmt::format("{}x accel", format_fixed(d.acceleration_ratio, 1));
          f.bar_timestamp = d.bar_timestamp;
        } else if constexpr (std::is_same_v<T, halvenor::TopReversal>) {
          f.move_amount = price - d.hod;
          f.move_percent = d.gain_from_recent_low_pct;
          f.text = fmt::format("{} signals", d.signals.size());
          f.reversal_signals = d.signals;
        } else if constexpr (std::is_same_v<T, halvenor::BottomReversal>) {
          f.move_amount = d.lod - price;
          f.move_percent = -d.decline_from_recent_high_pct;
          f.text = fmt::format("{} signals", d.signals.size());
          f.reversal_signals = d.signals;
        } else {  // Squeeze, MicroSqueeze
          // Both squeeze types share these fields. A new alternative in the variant would also
          // land in this branch, and would compile only if it had the same field names.
          f.move_amount = d.apex_price - price;
          f.move_percent = d.apex_vs_vwap_pct;
          f.text = fmt::format("apex {}b, {}% spread", d.apex_bars, format_fixed(d.spread_pct, 1));
          f.bar_timestamp = d.bar_timestamp;
        }
      },
      details);
  return f;
}

// format_fixed for the usual magnitudes (below 2^39) and 0 to 4 decimals, on integers: the
// binary value is m / 2^shift exactly, so value * 10^decimals is rounded to nearest, ties to
// even, from the exact remainder. Nothing for the rest, which fmt handles.
__extension__ using Uint128 = unsigned __int128;

std::optional<std::string> fixed_in_integers(double value, int decimals) {
  // Powers of ten by number of decimals. The largest is below 2^14, so a 53-bit mantissa times it
  // stays below 2^67 and needs the 128-bit product.
  static constexpr std::array<std::uint64_t, 5> kScale = {1, 10, 100, 1000, 10000};
  if (decimals < 0 || decimals >= static_cast<int>(kScale.size())) return std::nullopt;
  // The fields of the (finite) double: |value| = mantissa / 2^shift, with the implicit bit of a
  // normal number; zero has a mantissa of 0, and subnormals are far too small to get here.
  const auto bits = std::bit_cast<std::uint64_t>(value);
  const auto biased = static_cast<int>((bits >> 52) & 0x7FF);
  std::uint64_t mantissa = bits & ((std::uint64_t{1} << 52) - 1);
  // A zero exponent field with a nonzero mantissa is a subnormal, which has no implicit bit; fmt
  // takes it.
  if (biased == 0 && mantissa != 0) return std::nullopt;
  if (biased != 0) mantissa |= std::uint64_t{1} << 52;
  // The exponent bias is 1023 and the mantissa has 52 fraction bits, so the value is mantissa /
  // 2^(1023 + 52 - biased). For 0.125 biased is 1020 and shift is 55.
  const int shift = 1075 - biased;
  std::uint64_t scaled = 0;
  if (mantissa != 0) {
    // A shift of at least 14 keeps the value below 2^39, so the scaled result fits 64 bits. At
    // most 120 keeps the masks below inside 128 bits. Zero skips this test, as its shift of 1075
    // is never used.
    if (shift < 14 || shift > 120) return std::nullopt;
    const Uint128 product = static_cast<Uint128>(mantissa) * kScale[decimals];
    const Uint128 one = 1;
    const Uint128 rest = product & ((one << shift) - 1);
    const Uint128 half = one << (shift - 1);
    scaled = static_cast<std::uint64_t>(product >> shift);
    // For 0.125 with 2 decimals the product is 12.5 * 2^55: scaled is 12, rest equals half, and 12
    // is even, so it stays 12. For 0.375 it is 37.5, and the odd 37 goes up to 38.
    if (rest > half || (rest == half && (scaled & 1) != 0)) ++scaled;
  }
  const std::uint64_t scale = kScale[decimals];
  std::string out;
  // The sign comes from the bit and not from the rounded number, so -0.0 and small negatives that
  // round to zero keep their minus, as in fmt.
  if (std::signbit(value)) out += '-';
  out += std::to_string(scaled / scale);
  if (decimals > 0) {
    out += '.';
    std::uint64_t frac = scaled % scale;
    char digits[4];
    // Filled from the last digit to the first, which keeps leading zeros: 1.05 with 2 decimals has
    // scaled 105 and frac 5, written as 05.
    for (int i = decimals - 1; i >= 0; --i) {
      digits[i] = static_cast<char>('0' + frac % 10);
      frac /= 10;
    }
    out.append(digits, static_cast<std::size_t>(decimals));
  }
  return out;
}

}  // namespace

namespace {

// The zone's offset at `secs` as localtime_r gives it; nothing where it gives none.
std::optional<std::int32_t> offset_at(std::time_t secs) noexcept {
  // localtime_r reports failure with a null pointer, for instance when the year does not fit
  // tm_year.
  std::tm tm{};
  if (localtime_r(&secs, &tm) == nullptr) return std::nullopt;
  return static_cast<std::int32_t>(tm.tm_gmtoff);
}

// The zone as tzset last set it: what localtime_r reads it from.
struct ZoneId {
  long seconds_west = 0;
  int daylight = 0;
  // Compared as pointers, not as text.
  const char* names[2] = {nullptr, nullptr};

  static ZoneId current() noexcept { return {::timezone, ::daylight, {::tzname[0], ::tzname[1]}}; }
  friend bool operator==(const ZoneId&, const ZoneId&) = default;
};

// One quarter of an hour (UTC) over which the zone keeps one offset. A zone changes its offset
// at most once in so short a time, so when both ends of a quarter have the same offset, every
// second between them has it too. Two are kept, for odd and even quarters: the alerts of a feed
// come seconds apart, and an alert's bar time may lie in the quarter before its own time.
struct QuarterOffset {
  static constexpr std::int64_t kSeconds = 900;
  // No instant gives this quarter number, since seconds divided by 900 cannot reach it, so an
  // unused entry never matches.
  std::int64_t quarter = std::numeric_limits<std::int64_t>::min();
  ZoneId zone;
  std::int32_t offset = 0;
};

}  // namespace

// localtime_r reads the zone once per process from TZ, or /etc/localtime when TZ is unset
// (again after each tzset). When the zone data cannot be read (an unknown TZ name, a missing
// /etc/localtime) glibc falls back to UTC, so rows then show UTC wall-clock time with offset 0.
LocalDateTime to_local(Instant instant) {
  const std::int64_t secs = instant.seconds().time_since_epoch().count();
  // Division truncates toward zero, so a negative remainder moves the quarter down by one. Second
  // -1 gives 0 - 1 = -1, the quarter from -900 to -1; without this it would share quarter 0 with
  // second 1.
  const std::int64_t quarter =
      secs / QuarterOffset::kSeconds - (secs % QuarterOffset::kSeconds < 0 ? 1 : 0);
  // One pair per thread, so no lock is needed. The low bit of the quarter picks the entry, and it
  // is 0 or 1 for negative quarters too.
  thread_local std::array<QuarterOffset, 2> kept;
  QuarterOffset& known = kept[static_cast<std::size_t>(quarter & 1)];
  // The zone is compared as well as the quarter, so an offset kept before a tzset that changed the
  // zone is not used after it.
  if (quarter == known.quarter && known.zone == ZoneId::current()) return {instant, known.offset};
  const auto offset = offset_at(static_cast<std::time_t>(secs));
  if (!offset) return {instant, 0};
  const std::int64_t first = quarter * QuarterOffset::kSeconds;
  const auto at_first = offset_at(static_cast<std::time_t>(first));
  const auto at_last = offset_at(static_cast<std::time_t>(first + QuarterOffset::kSeconds - 1));
  // A quarter with a change inside it has different offsets at its ends and is not kept; each call
  // for it asks localtime_r again. A change exactly on a quarter's edge leaves both neighbours fit
  // to keep.
  if (at_first && at_last && *at_first == *offset && *at_last == *offset) {
    known = {quarter, ZoneId::current(), *offset};
  }
  return {instant, *offset};
}

// Non-finite values are handled first because fixed_in_integers reads the bits as those of a
// finite number.
std::string format_fixed(double value, int decimals) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  if (auto fast = fixed_in_integers(value, decimals)) return std::move(*fast);
  // fmt rounds the exact binary value to nearest, ties to even, and keeps the sign of -0.0.
  return fmt::format("{:.{}f}", value, decimals);
}

// The step is chosen from the count before rounding, so 999'999 stays in thousands and reads
// 1000K. Counts below 1'000, negative ones included, are written in full.
std::string format_float(std::int64_t count) {
  const auto x = static_cast<double>(count);
  if (count >= 1'000'000'000) return fmt::format("{}B", format_fixed(x / 1e9, 1));
  if (count >= 1'000'000) return fmt::format("{}M", format_fixed(x / 1e6, 1));
  if (count >= 1'000) return fmt::format("{}K", format_fixed(x / 1e3, 0));
  return std::to_string(count);
}

// A NaN fails each comparison and ends as $NaN. Negative values also take the last line, so -2e9
// is written out in full after the dollar sign.
std::string format_market_cap(double value) {
  if (value >= 1e9) return fmt::format("${}B", format_fixed(value / 1e9, 1));
  if (value >= 1e6) return fmt::format("${}M", format_fixed(value / 1e6, 0));
  if (value >= 1e3) return fmt::format("${}K", format_fixed(value / 1e3, 0));
  return fmt::format("${}", format_fixed(value, 0));
}

// Unlike format_float there is no step for billions: 2'500'000'000 reads 2500.0M.
std::string format_volume(std::int64_t volume) {
  const auto x = static_cast<double>(volume);
  if (volume >= 1'000'000) return fmt::format("{}M", format_fixed(x / 1e6, 1));
  if (volume >= 1'000) return fmt::format("{}K", format_fixed(x / 1e3, 0));
  return std::to_string(volume);
}

std::string format_utc_rfc3339(Instant instant) {
  using namespace std::chrono;
  const auto secs = instant.seconds();
  const auto nanos = instant.subsecond().count();
  // floor rounds toward the past, so the time of day is never negative. One second before the
  // epoch is day -1 at 23:59:59.
  const auto day = floor<days>(secs);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> hms{secs - day};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  // Uses the shortest of 3, 6 or 9 digits that loses nothing: 250'000'000 ns gives .250 and 120 ns
  // gives .000000120. A whole second gets no fraction.
  if (nanos != 0) {
    if (nanos % 1'000'000 == 0) {
      out += fmt::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      out += fmt::format(".{:06}", nanos / 1'000);
    } else {
      out += fmt::format(".{:09}", nanos);
    }
  }
  out += "+00:00";
  return out;
}

// The type's letter and label come from alert_type, the figures from the held details. If the two
// disagree, the row shows both as they are.
AlertRow AlertRow::from_enriched(const halvenor::EnrichedAlert& e) {
  const halvenor::Alert& a = e.alert;
  AlertRow row;
  row.timestamp = to_local(a.timestamp);
  row.symbol = a.symbol;
  row.alert_type = a.alert_type;
  const TypeText& type_text = kTypeTexts[static_cast<std::size_t>(a.alert_type)];
  row.alert_type_code = type_text.code;
  row.alert_type_display = std::string(type_text.display);
  row.price = a.price;
  row.volume = a.volume;
  row.volume_display = format_volume(a.volume);
  row.volume_ratio = a.volume_ratio;
  row.tier = e.quality_tier;
  row.tier_display = std::string(halvenor::to_string(e.quality_tier));

  DetailFigures figures = figures_of(a.details, a.price);
  row.move_amount = figures.move_amount;
  row.move_percent = figures.move_percent;
  row.details = std::move(figures.text);
  row.bar_timestamp = to_local_opt(figures.bar_timestamp);
  row.reversal_signals = std::move(figures.reversal_signals);

  // Break figures are filled for a HodBreak only, though other details may carry a break count
  // too.
  if (const auto* hod = std::get_if<halvenor::HodBreak>(&a.details)) {
    row.break_count = hod->break_count;
    row.acceleration_ratio = hod->acceleration_ratio;
    if (hod->break_count > 1 && hod->first_break_ts) {
      // Whole seconds only: a first break 500 ms before the alert counts as zero minutes and gives
      // no velocity, which also avoids dividing by zero. A first break after the alert gives none
      // either. Four breaks in 120 s give 4 / 2.0 = 2.0 per minute.
      const auto elapsed = a.timestamp.whole_seconds_since(*hod->first_break_ts);
      const double minutes = static_cast<double>(elapsed.count()) / 60.0;
      if (minutes > 0.0) row.break_velocity = static_cast<double>(hod->break_count) / minutes;
    }
    // A close of zero or less gives no percentage. A price of 10.0 after a close of 8.0 gives
    // 25.0.
    if (e.previous_close && *e.previous_close > 0.0) {
      row.move_from_close = (a.price - *e.previous_close) / *e.previous_close * 100.0;
    }
  }

  row.country = e.country;
  row.company_name = e.company_name;
  row.sector = e.sector;
  row.industry = e.industry;
  row.news_headline = e.news_headline;
  row.subscription_type = e.subscription_type;
  row.news_sentiment = e.news_sentiment;
  row.reverse_split_date = e.reverse_split_date;
  row.data_source = a.data_source;
  row.short_percent = e.short_percent;
  if (e.float_shares) {
    row.float_shares = static_cast<std::int64_t>(*e.float_shares);
    std::string text = format_float(*row.float_shares);
    // Short interest is shown only next to a float: 12'500'000 shares and 14.5 give 12.5M(14%), as
    // the tie goes to the even 14.
    if (e.short_percent) text += fmt::format("({}%)", format_fixed(*e.short_percent, 0));
    row.float_display = std::move(text);
  }
  if (e.market_cap) row.market_cap_display = format_market_cap(*e.market_cap);
  if (e.breaking_news_keywords) row.breaking_news_keywords = *e.breaking_news_keywords;
  row.has_breaking_news = e.has_breaking_news.value_or(false);
  if (e.latest_news_ts) row.latest_news_ts = format_utc_rfc3339(*e.latest_news_ts);

  // An enriched alert has no evaluation yet, so these are neutral values that from_evaluated
  // overwrites.
  row.recommendation = halvenor::TradeRecommendation::Caution;
  row.confidence_score = 0.0;
  row.historical_win_rate.reset();
  row.sample_size.reset();
  row.reasoning.clear();
  // Has to come after the last text field is set.
  keep_terminal_safe(row);
  return row;
}

AlertRow AlertRow::from_evaluated(const halvenor::EvaluatedAlert& v) {
  AlertRow row = from_enriched(v.enriched);
  row.recommendation = v.recommendation;
  row.confidence_score = v.confidence_score;
  row.historical_win_rate = v.historical_win_rate;
  row.sample_size = v.sample_size;
  row.reasoning = v.reasoning;
  // from_enriched handled the row before reasoning was copied in, so this list needs its own call.
  keep_terminal_safe(row.reasoning);
  return row;
}

namespace {

using namespace halvenor::decode;
using halvenor::json::Value;

// The offset written in the JSON only fixes the instant; the result carries the local zone's
// offset.
Result<LocalDateTime> read_local(const Value& v) {
  auto instant = read_instant(v);
  if (!instant) return tl::unexpected(std::move(instant.error()));
  return alert_monitor::to_local(*instant);
}

// Counterpart of read_local for parser events. On failure it returns false and leaves out
// unchanged.
bool take_local(const ScalarEvent& e, LocalDateTime& out) noexcept {
  halvenor::Instant instant;
  if (!take_instant(e, instant)) return false;
  out = alert_monitor::to_local(instant);
  return true;
}

}  // namespace
}  // namespace alert_monitor

// Ties read_local to take_local. A specialization has to be declared in an enclosing namespace and
// before anything instantiates it, so alert_monitor is closed here and reopened below, ahead of
// kRowFields.
template <>
struct halvenor::decode::EventReader<&alert_monitor::read_local> {
  static constexpr auto take = &alert_monitor::take_local;
};

namespace alert_monitor {
namespace {

// The text as received; the same reader as read_string, so string fields are decoded straight
// from the parser's events.
constexpr Reader<std::string> read_text = read_string;

// Binds JSON member names to row fields. A missing required member is an error, while an optional
// one may be absent or null. from_json and json_shape both use this table, so a new field needs
// one entry here.
constexpr Fields kRowFields{
    required<&AlertRow::timestamp, read_local>("timestamp"),
    optional<&AlertRow::bar_timestamp, read_local>("bar_timestamp"),
    required<&AlertRow::symbol, read_text>("symbol"),
    required<&AlertRow::alert_type, read_alert_type>("alert_type"),
    required<&AlertRow::alert_type_code, read_char>("alert_type_code"),
    required<&AlertRow::alert_type_display, read_text>("alert_type_display"),
    required<&AlertRow::price, read_f64>("price"),
    required<&AlertRow::move_amount, read_f64>("move_amount"),
    required<&AlertRow::move_percent, read_f64>("move_percent"),
    required<&AlertRow::volume, read_i64>("volume"),
    required<&AlertRow::volume_display, read_text>("volume_display"),
    required<&AlertRow::volume_ratio, read_f64>("volume_ratio"),
    required<&AlertRow::tier, read_quality_tier>("tier"),
    required<&AlertRow::tier_display, read_text>("tier_display"),
    required<&AlertRow::details, read_text>("details"),
    optional<&AlertRow::country, read_text>("country"),
    optional<&AlertRow::float_display, read_text>("float_display"),
    optional<&AlertRow::float_shares, read_i64>("float_shares"),
    optional<&AlertRow::short_percent, read_f64>("short_percent"),
    optional<&AlertRow::reverse_split_date, read_instant>("reverse_split_date"),
    optional<&AlertRow::market_cap_display, read_text>("market_cap_display"),
    optional<&AlertRow::company_name, read_text>("company_name"),
    optional<&AlertRow::sector, read_text>("sector"),
    optional<&AlertRow::industry, read_text>("industry"),
    optional<&AlertRow::data_source, read_text>("data_source"),
    required<&AlertRow::recommendation, read_trade_recommendation>("recommendation"),
    required<&AlertRow::confidence_score, read_f64>("confidence_score"),
    optional<&AlertRow::historical_win_rate, read_f64>("historical_win_rate"),
    optional<&AlertRow::sample_size, read_i32>("sample_size"),
    required<&AlertRow::reasoning, read_string_list>("reasoning"),
    // Defaulted fields take their default only when absent; null is not a list or a boolean.
    defaulted<&AlertRow::reversal_signals, read_string_list>("reversal_signals"),
    defaulted<&AlertRow::breaking_news_keywords, read_string_list>("breaking_news_keywords"),
    defaulted<&AlertRow::has_breaking_news, read_bool>("has_breaking_news"),
    optional<&AlertRow::news_sentiment, read_f32>("news_sentiment"),
    // Kept as the text received; never parsed.
    optional<&AlertRow::latest_news_ts, read_text>("latest_news_ts"),
    optional<&AlertRow::news_headline, read_text>("news_headline"),
    optional<&AlertRow::subscription_type, read_text>("subscription_type"),
    optional<&AlertRow::break_count, read_u32>("break_count"),
    optional<&AlertRow::acceleration_ratio, read_f64>("acceleration_ratio"),
    optional<&AlertRow::break_velocity, read_f64>("break_velocity"),
    optional<&AlertRow::move_from_close, read_f64>("move_from_close"),
};

}  // namespace

// Stops at the first error and returns no partly filled row.
tl::expected<AlertRow, halvenor::DecodeError> AlertRow::from_json(const Value& object) {
  if (!object.is_object()) return invalid_type(object, "struct AlertRow");
  AlertRow row;
  if (auto s = read_members(object, kRowFields, row); !s) {
    return tl::unexpected(std::move(s.error()));
  }
  keep_terminal_safe(row);
  return row;
}

const halvenor::decode::Shape& AlertRow::json_shape() {
  static constexpr Shape kShape = record_shape(kRowFields);
  return kShape;
}

}  // namespace alert_monitor
