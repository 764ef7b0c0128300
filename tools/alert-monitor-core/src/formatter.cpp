#include "alert_monitor_core/formatter.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <optional>

#include <fmt/format.h>

#include "halvenor_types/decode.hpp"

namespace alert_monitor {

namespace {

using halvenor::AlertType;
using halvenor::Instant;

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
  std::optional<Instant> bar_timestamp;
  std::vector<std::string> reversal_signals;
};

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
          f.move_percent = -d.percent_below_lod;
          f.text = fmt::format("Lvl: ${}", format_fixed(d.previous_lod, 2));
          f.bar_timestamp = d.bar_timestamp;
        } else if constexpr (std::is_same_v<T, halvenor::VolumeAcceleration>) {
          f.move_amount = 0.0;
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
  static constexpr std::array<std::uint64_t, 5> kScale = {1, 10, 100, 1000, 10000};
  if (decimals < 0 || decimals >= static_cast<int>(kScale.size())) return std::nullopt;
  int exponent = 0;
  const double fraction = std::frexp(std::fabs(value), &exponent);  // in [0.5, 1), or 0
  const auto mantissa = static_cast<std::uint64_t>(std::ldexp(fraction, 53));
  const int shift = 53 - exponent;
  std::uint64_t scaled = 0;
  if (mantissa != 0) {
    if (shift < 14 || shift > 120) return std::nullopt;
    const Uint128 product = static_cast<Uint128>(mantissa) * kScale[decimals];
    const Uint128 one = 1;
    const Uint128 rest = product & ((one << shift) - 1);
    const Uint128 half = one << (shift - 1);
    scaled = static_cast<std::uint64_t>(product >> shift);
    if (rest > half || (rest == half && (scaled & 1) != 0)) ++scaled;
  }
  const std::uint64_t scale = kScale[decimals];
  std::string out;
  if (std::signbit(value)) out += '-';
  out += std::to_string(scaled / scale);
  if (decimals > 0) {
    out += '.';
    std::uint64_t frac = scaled % scale;
    char digits[4];
    for (int i = decimals - 1; i >= 0; --i) {
      digits[i] = static_cast<char>('0' + frac % 10);
      frac /= 10;
    }
    out.append(digits, static_cast<std::size_t>(decimals));
  }
  return out;
}

}  // namespace

// localtime_r reads the zone once per process from TZ, or /etc/localtime when TZ is unset.
// When the zone data cannot be read (an unknown TZ name, a missing /etc/localtime) glibc falls
// back to UTC, so rows then show UTC wall-clock time with offset 0.
LocalDateTime to_local(Instant instant) {
  LocalDateTime out{instant, 0};
  const std::time_t secs = static_cast<std::time_t>(instant.seconds().time_since_epoch().count());
  std::tm tm{};
  if (localtime_r(&secs, &tm) != nullptr) out.offset_seconds = static_cast<std::int32_t>(tm.tm_gmtoff);
  return out;
}

std::string format_fixed(double value, int decimals) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  if (auto fast = fixed_in_integers(value, decimals)) return std::move(*fast);
  // fmt rounds the exact binary value to nearest, ties to even, and keeps the sign of -0.0.
  return fmt::format("{:.{}f}", value, decimals);
}

std::string format_float(std::int64_t count) {
  const auto x = static_cast<double>(count);
  if (count >= 1'000'000'000) return fmt::format("{}B", format_fixed(x / 1e9, 1));
  if (count >= 1'000'000) return fmt::format("{}M", format_fixed(x / 1e6, 1));
  if (count >= 1'000) return fmt::format("{}K", format_fixed(x / 1e3, 0));
  return std::to_string(count);
}

std::string format_market_cap(double value) {
  if (value >= 1e9) return fmt::format("${}B", format_fixed(value / 1e9, 1));
  if (value >= 1e6) return fmt::format("${}M", format_fixed(value / 1e6, 0));
  if (value >= 1e3) return fmt::format("${}K", format_fixed(value / 1e3, 0));
  return fmt::format("${}", format_fixed(value, 0));
}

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
  const auto day = floor<days>(secs);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> hms{secs - day};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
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

  if (const auto* hod = std::get_if<halvenor::HodBreak>(&a.details)) {
    row.break_count = hod->break_count;
    row.acceleration_ratio = hod->acceleration_ratio;
    if (hod->break_count > 1 && hod->first_break_ts) {
      const auto elapsed = a.timestamp.whole_seconds_since(*hod->first_break_ts);
      const double minutes = static_cast<double>(elapsed.count()) / 60.0;
      if (minutes > 0.0) row.break_velocity = static_cast<double>(hod->break_count) / minutes;
    }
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
    if (e.short_percent) text += fmt::format("({}%)", format_fixed(*e.short_percent, 0));
    row.float_display = std::move(text);
  }
  if (e.market_cap) row.market_cap_display = format_market_cap(*e.market_cap);
  if (e.breaking_news_keywords) row.breaking_news_keywords = *e.breaking_news_keywords;
  row.has_breaking_news = e.has_breaking_news.value_or(false);
  if (e.latest_news_ts) row.latest_news_ts = format_utc_rfc3339(*e.latest_news_ts);

  row.recommendation = halvenor::TradeRecommendation::Caution;
  row.confidence_score = 0.0;
  row.historical_win_rate.reset();
  row.sample_size.reset();
  row.reasoning.clear();
  return row;
}

AlertRow AlertRow::from_evaluated(const halvenor::EvaluatedAlert& v) {
  AlertRow row = from_enriched(v.enriched);
  row.recommendation = v.recommendation;
  row.confidence_score = v.confidence_score;
  row.historical_win_rate = v.historical_win_rate;
  row.sample_size = v.sample_size;
  row.reasoning = v.reasoning;
  return row;
}

namespace {

using namespace halvenor::decode;
using halvenor::json::Value;

constexpr std::array<std::string_view, 41> kRowNames = {
    "timestamp",          "bar_timestamp",       "symbol",
    "alert_type",         "alert_type_code",     "alert_type_display",
    "price",              "move_amount",         "move_percent",
    "volume",             "volume_display",      "volume_ratio",
    "tier",               "tier_display",        "details",
    "country",            "float_display",       "float_shares",
    "short_percent",      "reverse_split_date",  "market_cap_display",
    "company_name",       "sector",              "industry",
    "data_source",        "recommendation",      "confidence_score",
    "historical_win_rate", "sample_size",        "reasoning",
    "reversal_signals",   "breaking_news_keywords", "has_breaking_news",
    "news_sentiment",     "latest_news_ts",      "news_headline",
    "subscription_type",  "break_count",         "acceleration_ratio",
    "break_velocity",     "move_from_close"};

// Fields 1-15 (0-based: 0, 2-14), 26, 27 and 30 (0-based 25, 26, 29) must be present.
constexpr SeenSet kRowRequired = [] {
  SeenSet s = 0;
  for (std::size_t i : {0, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 25, 26, 29}) {
    s |= field_bit(i);
  }
  return s;
}();

Result<LocalDateTime> read_local(const Value& v) {
  auto instant = read_instant(v);
  if (!instant) return tl::unexpected(std::move(instant.error()));
  return alert_monitor::to_local(*instant);
}

Result<std::string> read_text(const Value& v) { return read_string(v); }

Status set_row_field(AlertRow& r, std::size_t i, const Value& v) {
  switch (i) {
    case 0: return set(r.timestamp, v, read_local);
    case 1: return set_optional(r.bar_timestamp, v, read_local);
    case 2: return set(r.symbol, v, read_text);
    case 3: return set(r.alert_type, v, read_alert_type);
    case 4: return set(r.alert_type_code, v, read_char);
    case 5: return set(r.alert_type_display, v, read_text);
    case 6: return set(r.price, v, read_f64);
    case 7: return set(r.move_amount, v, read_f64);
    case 8: return set(r.move_percent, v, read_f64);
    case 9: return set(r.volume, v, read_i64);
    case 10: return set(r.volume_display, v, read_text);
    case 11: return set(r.volume_ratio, v, read_f64);
    case 12: return set(r.tier, v, read_quality_tier);
    case 13: return set(r.tier_display, v, read_text);
    case 14: return set(r.details, v, read_text);
    case 15: return set_optional(r.country, v, read_text);
    case 16: return set_optional(r.float_display, v, read_text);
    case 17: return set_optional(r.float_shares, v, read_i64);
    case 18: return set_optional(r.short_percent, v, read_f64);
    case 19: return set_optional(r.reverse_split_date, v, read_instant);
    case 20: return set_optional(r.market_cap_display, v, read_text);
    case 21: return set_optional(r.company_name, v, read_text);
    case 22: return set_optional(r.sector, v, read_text);
    case 23: return set_optional(r.industry, v, read_text);
    case 24: return set_optional(r.data_source, v, read_text);
    case 25: return set(r.recommendation, v, read_trade_recommendation);
    case 26: return set(r.confidence_score, v, read_f64);
    case 27: return set_optional(r.historical_win_rate, v, read_f64);
    case 28: return set_optional(r.sample_size, v, read_i32);
    case 29: return set(r.reasoning, v, read_string_list);
    // Defaulted fields take their default only when absent; null is not a list or a boolean.
    case 30: return set(r.reversal_signals, v, read_string_list);
    case 31: return set(r.breaking_news_keywords, v, read_string_list);
    case 32: return set(r.has_breaking_news, v, read_bool);
    case 33: return set_optional(r.news_sentiment, v, read_f32);
    // Kept as the text received; never parsed.
    case 34: return set_optional(r.latest_news_ts, v, read_text);
    case 35: return set_optional(r.news_headline, v, read_text);
    case 36: return set_optional(r.subscription_type, v, read_text);
    case 37: return set_optional(r.break_count, v, read_u32);
    case 38: return set_optional(r.acceleration_ratio, v, read_f64);
    case 39: return set_optional(r.break_velocity, v, read_f64);
    default: return set_optional(r.move_from_close, v, read_f64);
  }
}

}  // namespace

tl::expected<AlertRow, halvenor::DecodeError> AlertRow::from_json(const Value& object) {
  if (!object.is_object()) return invalid_type(object, "struct AlertRow");
  AlertRow row;
  static constexpr FieldNames names{kRowNames};
  auto seen = visit_members(object.members, names,
                            [&](std::size_t i, const Value& v) { return set_row_field(row, i, v); });
  if (!seen) return tl::unexpected(std::move(seen.error()));
  if (auto s = check_required(*seen, kRowRequired, names); !s) {
    return tl::unexpected(std::move(s.error()));
  }
  return row;
}

}  // namespace alert_monitor
