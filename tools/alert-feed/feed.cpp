#include "feed.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>

namespace alert_feed {
namespace {

using Clock = std::chrono::steady_clock;

// ---- file source ----------------------------------------------------------------------------

class FileSource final : public MessageSource {
 public:
  FileSource(std::shared_ptr<const std::vector<std::string>> lines, bool loop)
      : lines_(std::move(lines)), loop_(loop) {}

  std::optional<SourceMessage> next() override {
    if (lines_->empty()) return std::nullopt;
    if (index_ == lines_->size()) {
      if (!loop_) return std::nullopt;
      index_ = 0;
    }
    const std::string& line = (*lines_)[index_++];
    return SourceMessage{line, label_of(line)};
  }

 private:
  std::shared_ptr<const std::vector<std::string>> lines_;
  bool loop_;
  std::size_t index_ = 0;
};

// ---- synthetic source -----------------------------------------------------------------------

// Fictitious small and mid caps of the kind momentum alerts are about.
constexpr std::array<Company, 12> kCompanies{{
    {"KTRA", "Kestra Biotherapeutics Inc.", "Healthcare", "Biotechnology", "US", 4.12, 18'400'000,
     22.5, 75'800'000.0, "Kestra Biotherapeutics announces positive Phase 2 topline results",
     "phase 2,topline,positive", 0.72},
    {"VOLT", "Voltaris Energy Corp.", "Utilities", "Renewable Utilities", "CA", 11.37, 42'100'000,
     8.1, 478'700'000.0, nullptr, "", 0.0},
    {"NXGN", "Nexagen Robotics Ltd.", "Technology", "Computer Hardware", "IL", 7.86, 9'750'000,
     14.5, 76'600'000.0, "Nexagen Robotics signs supply agreement with major automaker",
     "agreement,contract", 0.55},
    {"BRKL", "Brookline Mining Holdings", "Basic Materials", "Gold", "AU", 2.48, 120'300'000, -1,
     298'300'000.0, nullptr, "", 0.0},
    {"QPSI", "Quantum Pulse Systems Inc.", "Technology", "Semiconductors", "US", 23.91, 31'000'000,
     5.2, 741'200'000.0, nullptr, "", 0.0},
    {"MRNX", "Marinex Pharmaceuticals plc", "Healthcare", "Drug Manufacturers - Specialty", "GB",
     1.73, 6'200'000, 31.0, 10'700'000.0,
     "Marinex Pharmaceuticals receives FDA fast track designation", "fda,fast track", 0.81},
    {"SKYH", "SkyHarbor Logistics Inc.", "Industrials", "Integrated Freight & Logistics", "US",
     15.04, 55'800'000, 3.9, 839'200'000.0, nullptr, "", 0.0},
    {"LUMN", "Luminet Digital Media", "Communication Services", "Internet Content & Information",
     "CN", 3.35, 14'900'000, 11.2, 49'900'000.0,
     "Luminet Digital Media prices $8 million registered direct offering", "offering,dilution",
     -0.64},
    {"AQUA", "Aquaterra Water Technologies", "Industrials", "Pollution & Treatment Controls", "US",
     8.62, 22'600'000, 6.7, 194'800'000.0, nullptr, "", 0.0},
    {"CRXT", "Cortex Therapeutics Inc.", "Healthcare", "Biotechnology", "US", 0.87, 48'000'000,
     17.3, 41'800'000.0, nullptr, "", 0.0},
    {"HLIX", "Helix Quantum Computing", "Technology", "Software - Infrastructure", "US", 38.25,
     72'500'000, 12.9, 2'773'000'000.0, "Helix Quantum Computing unveils 256-qubit processor",
     "unveils,processor,quantum", 0.47},
    {"PNDR", "Pandora Fintech Holdings", "Financial Services", "Credit Services", "SG", 5.58,
     11'300'000, -1, 63'100'000.0, nullptr, "", 0.0},
}};

struct Kind {
  const char* type;
  char code;
  const char* display;
};
constexpr std::array<Kind, 7> kKinds{{
    {"hod_break", 'H', "HOD Break"},
    {"lod_break", 'L', "LOD Break"},
    {"volume_acceleration", 'V', "Volume Accel"},
    {"top_reversal", 'T', "Top Reversal"},
    {"bottom_reversal", 'B', "Bottom Reversal"},
    {"squeeze", 'S', "Squeeze"},
    {"micro_squeeze", 'M', "Micro Squeeze"},
}};

std::string json_string(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

std::string json_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out += ',';
    out += json_string(items[i]);
  }
  return out + "]";
}

std::vector<std::string> split_commas(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    auto comma = text.find(',');
    out.emplace_back(text.substr(0, comma));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

// RFC 3339 in UTC with milliseconds and "+00:00".
std::string rfc3339(std::chrono::system_clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch());
  const std::time_t secs =
      static_cast<std::time_t>(std::chrono::floor<std::chrono::seconds>(ms).count());
  std::tm tm{};
  gmtime_r(&secs, &tm);
  const auto millis = static_cast<int>(ms.count() - static_cast<std::int64_t>(secs) * 1000);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}+00:00", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
}

std::string volume_text(std::int64_t v) {
  if (v >= 1'000'000) return fmt::format("{:.1f}M", static_cast<double>(v) / 1e6);
  if (v >= 1'000) return fmt::format("{:.0f}K", static_cast<double>(v) / 1e3);
  return fmt::format("{}", v);
}

std::string float_text(std::int64_t n) {
  if (n >= 1'000'000'000) return fmt::format("{:.1f}B", static_cast<double>(n) / 1e9);
  if (n >= 1'000'000) return fmt::format("{:.1f}M", static_cast<double>(n) / 1e6);
  if (n >= 1'000) return fmt::format("{:.0f}K", static_cast<double>(n) / 1e3);
  return fmt::format("{}", n);
}

std::string market_cap_text(double x) {
  if (x >= 1e9) return fmt::format("${:.1f}B", x / 1e9);
  if (x >= 1e6) return fmt::format("${:.0f}M", x / 1e6);
  if (x >= 1e3) return fmt::format("${:.0f}K", x / 1e3);
  return fmt::format("${:.0f}", x);
}

std::string opt_number(bool present, double value, int decimals) {
  return present ? fmt::format("{:.{}f}", value, decimals) : "null";
}

class SyntheticSource final : public MessageSource {
 public:
  explicit SyntheticSource(std::uint64_t seed) : rng_(seed) {
    for (const auto& c : kCompanies) prices_.push_back(c.price);
  }

  std::optional<SourceMessage> next() override {
    const std::uint64_t n = produced_++;
    if (n == 0) return SourceMessage{R"({"type":"Status","data":{"connected":true}})", "Status"};
    // Now and then a news context for one of the symbols with breaking news.
    if (n % 6 == 3) return news_context();
    return alert();
  }

 private:
  double uniform(double lo, double hi) {
    return std::uniform_real_distribution<double>(lo, hi)(rng_);
  }
  std::size_t pick(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
  }
  bool chance(double p) { return uniform(0.0, 1.0) < p; }

  SourceMessage news_context() {
    std::vector<std::size_t> with_news;
    for (std::size_t i = 0; i < kCompanies.size(); ++i) {
      if (kCompanies[i].headline != nullptr) with_news.push_back(i);
    }
    const Company& c = kCompanies[with_news[pick(with_news.size())]];
    const auto now = std::chrono::system_clock::now();
    const auto published = now - std::chrono::minutes(1 + pick(25));
    const auto keywords = split_commas(c.keywords);
    std::string text = fmt::format(
        R"({{"type":"NewsContext","data":{{"symbol":{},"timestamp":"{}","has_breaking_news":true,)"
        R"("articles":[{{"provider":"newswire","article_id":"nw-{}","headline":{},)"
        R"("article_time":"{}","matched_keywords":{}}}],"lookback_minutes":30,"keywords":{},)"
        R"("news_sentiment":{:.2f}}}}})",
        json_string(c.symbol), rfc3339(now), 100000 + pick(900000), json_string(c.headline),
        rfc3339(published), json_list(keywords), json_list(keywords), c.sentiment);
    return SourceMessage{std::move(text), "NewsContext"};
  }

  SourceMessage alert() {
    const std::size_t ci = pick(kCompanies.size());
    const Company& c = kCompanies[ci];
    const std::size_t ki = pick(kKinds.size());
    const Kind& k = kKinds[ki];

    double& last = prices_[ci];
    last = std::max(0.05, last * uniform(0.97, 1.04));
    const double price = std::round(last * 100.0) / 100.0;
    const double prev_close = c.price * uniform(0.85, 1.0);
    const auto volume = static_cast<std::int64_t>(uniform(150'000, 9'000'000));
    const double volume_ratio = uniform(1.2, 12.0);

    // Tier and evaluation: A alerts are rarer and more often TAKE.
    const double roll = uniform(0.0, 1.0);
    const char* tier = roll < 0.2 ? "A" : roll < 0.55 ? "B" : "C";
    const char* rec = tier[0] == 'A'   ? (chance(0.7) ? "TAKE" : "CAUTION")
                      : tier[0] == 'B' ? (chance(0.5) ? "CAUTION" : "TAKE")
                                       : (chance(0.6) ? "PASS" : "CAUTION");
    const double confidence = tier[0] == 'A'   ? uniform(0.75, 0.95)
                              : tier[0] == 'B' ? uniform(0.55, 0.8)
                                               : uniform(0.3, 0.6);

    double move_amount = 0.0;
    double move_percent = 0.0;
    std::string details;
    std::vector<std::string> reversal_signals;
    bool bar = true;
    std::string break_count = "null";
    std::string acceleration = "null";
    std::string break_velocity = "null";
    std::string move_from_close = "null";
    switch (k.code) {
      case 'H': {
        const double level = price * uniform(0.97, 0.995);
        move_amount = price - level;
        move_percent = (price - level) / level * 100.0;
        details = fmt::format("Lvl: ${:.2f}", level);
        const auto count = 1 + pick(5);
        break_count = fmt::format("{}", count);
        acceleration = fmt::format("{:.2f}", uniform(1.0, 4.0));
        if (count > 1)
          break_velocity = fmt::format("{:.2f}", static_cast<double>(count) / uniform(2.0, 30.0));
        move_from_close = fmt::format("{:.2f}", (price - prev_close) / prev_close * 100.0);
        break;
      }
      case 'L': {
        const double level = price * uniform(1.005, 1.03);
        move_amount = price - level;
        move_percent = -((level - price) / level * 100.0);
        details = fmt::format("Lvl: ${:.2f}", level);
        break;
      }
      case 'V': {
        const double ratio = uniform(2.0, 8.0);
        move_percent = uniform(-3.0, 6.0);
        details = fmt::format("{:.1f}x accel", ratio);
        break;
      }
      case 'T':
      case 'B': {
        static const std::array<const char*, 6> kSignals{"rsi_divergence",  "volume_climax",
                                                         "wick_rejection",  "vwap_reclaim",
                                                         "failed_breakout", "macd_cross"};
        const auto n = 2 + pick(4);
        for (std::size_t i = 0; i < n; ++i)
          reversal_signals.emplace_back(kSignals[(ci + i) % kSignals.size()]);
        if (k.code == 'T') {
          const double hod = price * uniform(1.0, 1.03);
          move_amount = price - hod;
          move_percent = uniform(5.0, 40.0);
        } else {
          const double lod = price * uniform(0.97, 1.0);
          move_amount = lod - price;
          move_percent = -uniform(5.0, 30.0);
        }
        details = fmt::format("{} signals", n);
        bar = false;
        break;
      }
      default: {  // squeezes
        const double apex = price * uniform(1.01, 1.06);
        move_amount = apex - price;
        move_percent = uniform(0.3, 4.0);
        details = fmt::format("apex {}b, {:.1f}% spread", 3 + pick(12), uniform(0.4, 3.5));
        break;
      }
    }

    const auto now = std::chrono::system_clock::now();
    const std::string timestamp = rfc3339(now);
    const std::string bar_timestamp =
        bar ? "\"" + rfc3339(std::chrono::floor<std::chrono::minutes>(now)) + "\"" : "null";
    const bool known_short = c.short_percent >= 0.0;
    std::string float_display = float_text(c.float_shares);
    if (known_short) float_display += fmt::format("({:.0f}%)", c.short_percent);
    const bool news = c.headline != nullptr;
    const auto keywords = news ? split_commas(c.keywords) : std::vector<std::string>{};
    std::vector<std::string> reasoning{
        fmt::format("Relative volume {:.1f}x", volume_ratio),
        fmt::format("Float {}", float_text(c.float_shares)),
    };
    if (news) reasoning.emplace_back("Breaking news catalyst");
    const bool win_rate = chance(0.8);

    std::string text = fmt::format(
        R"({{"type":"Alert","data":{{"timestamp":"{}","bar_timestamp":{},"symbol":{},)"
        R"("alert_type":"{}","alert_type_code":"{}","alert_type_display":"{}","price":{:.2f},)"
        R"("move_amount":{:.4f},"move_percent":{:.2f},"volume":{},"volume_display":"{}",)"
        R"("volume_ratio":{:.2f},"tier":"{}","tier_display":"{}","details":{},"country":"{}",)"
        R"("float_display":"{}","float_shares":{},"short_percent":{},"reverse_split_date":{},)"
        R"("market_cap_display":"{}","company_name":{},"sector":{},"industry":{},)"
        R"("data_source":"sip","recommendation":"{}","confidence_score":{:.3f},)"
        R"("historical_win_rate":{},"sample_size":{},"reasoning":{},"reversal_signals":{},)"
        R"("breaking_news_keywords":{},"has_breaking_news":{},"news_sentiment":{},)"
        R"("latest_news_ts":{},"news_headline":{},"subscription_type":"realtime",)"
        R"("break_count":{},"acceleration_ratio":{},"break_velocity":{},"move_from_close":{}}}}})",
        timestamp, bar_timestamp, json_string(c.symbol), k.type, k.code, k.display, price,
        move_amount, move_percent, volume, volume_text(volume), volume_ratio, tier, tier,
        json_string(details), c.country, float_display, c.float_shares,
        opt_number(known_short, c.short_percent, 1),
        ci == 9 ? "\"2024-03-18T00:00:00+00:00\"" : "null", market_cap_text(c.market_cap),
        json_string(c.name), json_string(c.sector), json_string(c.industry), rec, confidence,
        opt_number(win_rate, uniform(0.38, 0.72), 3),
        win_rate ? fmt::format("{}", 20 + pick(400)) : "null", json_list(reasoning),
        json_list(reversal_signals), json_list(keywords), news ? "true" : "false",
        opt_number(news, c.sentiment, 2),
        news ? "\"" + rfc3339(now - std::chrono::minutes(7)) + "\"" : "null",
        news ? json_string(c.headline) : "null", break_count, acceleration, break_velocity,
        move_from_close);
    return SourceMessage{std::move(text), "Alert"};
  }

  std::mt19937_64 rng_;
  std::vector<double> prices_;
  std::uint64_t produced_ = 0;
};

}  // namespace

std::span<const Company> synthetic_companies() { return kCompanies; }

std::string utc_timestamp(std::chrono::system_clock::time_point t) { return rfc3339(t); }

std::optional<SourceFactory> file_source_factory(const std::string& path, bool loop,
                                                 std::string& error) {
  std::ifstream in(path);
  if (!in) {
    error = fmt::format("cannot open {}", path);
    return std::nullopt;
  }
  auto lines = std::make_shared<std::vector<std::string>>();
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    lines->push_back(line);
  }
  std::shared_ptr<const std::vector<std::string>> shared = std::move(lines);
  return SourceFactory{[shared, loop] { return std::make_unique<FileSource>(shared, loop); }};
}

SourceFactory synthetic_source_factory(std::uint64_t seed) {
  auto next_seed = std::make_shared<std::uint64_t>(seed);
  return [next_seed] {
    // Each connection gets its own sequence, reproducible for a given seed.
    return std::make_unique<SyntheticSource>((*next_seed)++);
  };
}

std::string label_of(std::string_view text) {
  constexpr std::string_view key = "\"type\"";
  auto pos = text.find(key);
  if (pos == std::string_view::npos) return "raw";
  pos = text.find_first_not_of(" \t:", pos + key.size());
  if (pos == std::string_view::npos || text[pos] != '"') return "raw";
  auto end = text.find('"', pos + 1);
  if (end == std::string_view::npos) return "raw";
  return std::string(text.substr(pos + 1, end - pos - 1));
}

FeedPlan::FeedPlan(const FeedConfig& config, std::unique_ptr<MessageSource> source)
    : config_(config), source_(std::move(source)) {
  if (config_.ws_ping) {
    Step s{Step::Kind::WsPing, {}, {*config_.ws_ping, "ws-ping"}};
    opening_.push_back(std::move(s));
  }
  if (config_.garbage)
    opening_.push_back(Step{Step::Kind::Garbage, {}, {std::string(kGarbage), "garbage"}});
  if (config_.binary) opening_.push_back(Step{Step::Kind::Binary, {}, {"\x01\x02\x03", "binary"}});
  std::reverse(opening_.begin(), opening_.end());
  const double rate = config_.rate > 0.0 ? config_.rate : 1.0;
  interval_ =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate));
  if (config_.ping_every > 0.0) {
    next_ping_ = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(config_.ping_every));
  }
}

Step FeedPlan::next() {
  if (!opening_.empty()) {
    Step s = std::move(opening_.back());
    opening_.pop_back();
    s.at = now_;
    return s;
  }
  if (config_.close_after && sent_ >= *config_.close_after)
    return Step{Step::Kind::Close, now_, {}};
  if (config_.drop_after && sent_ >= *config_.drop_after) return Step{Step::Kind::Drop, now_, {}};
  const bool messages_left = !exhausted_ && (config_.count == 0 || sent_ < config_.count);
  const bool pinging = config_.ping_every > 0.0;
  if (pinging && (!messages_left || next_ping_ <= next_message_)) {
    now_ = next_ping_;
    next_ping_ += std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(config_.ping_every));
    return Step{Step::Kind::AppPing, now_, {std::string(kAppPing), "Ping"}};
  }
  if (messages_left) {
    auto message = source_->next();
    if (message) {
      if (message->due) {
        now_ = std::max(now_, *message->due);
        next_message_ = now_;
      } else {
        now_ = next_message_;
        next_message_ += interval_;
      }
      ++sent_;
      return Step{Step::Kind::Message, now_, std::move(*message)};
    }
    exhausted_ = true;
    return next();
  }
  return Step{Step::Kind::Idle, now_, {}};
}

void record(std::string_view line) {
  static std::mutex mutex;
  std::lock_guard lock{mutex};
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace alert_feed
