#include "amqp_publisher.hpp"

#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cmath>
#include <random>
#include <string_view>
#include <thread>
#include <vector>

#include "halvenor_common/url.hpp"

namespace alert_feed {
namespace {

namespace json = boost::json;
using Clock = std::chrono::steady_clock;
using SystemClock = std::chrono::system_clock;

// ---- synthetic evaluated alerts ---------------------------------------------------------------

constexpr std::array<const char*, 7> kKinds{
    "hod_break",       "lod_break", "volume_acceleration", "top_reversal",
    "bottom_reversal", "squeeze",   "micro_squeeze"};
constexpr std::array<const char*, 3> kTiers{"A", "B", "C"};

double round_to(double x, int decimals) {
  const double scale = std::pow(10.0, decimals);
  return std::round(x * scale) / scale;
}

json::array string_array(const std::vector<std::string>& items) {
  json::array out;
  for (const auto& s : items) out.emplace_back(s);
  return out;
}

std::vector<std::string> split_commas(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const auto comma = text.find(',');
    out.emplace_back(text.substr(0, comma));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

class EvaluatedSource final : public MessageSource {
 public:
  explicit EvaluatedSource(std::uint64_t seed) : rng_(seed) {
    for (const auto& c : synthetic_companies()) prices_.push_back(c.price);
  }

  std::optional<SourceMessage> next() override {
    const std::uint64_t n = produced_++;
    const std::string kind = kKinds[n % kKinds.size()];
    std::string text = json::serialize(alert(kind, kTiers[n % kTiers.size()][0]));
    return SourceMessage{std::move(text), kind};
  }

 private:
  double uniform(double lo, double hi) {
    return std::uniform_real_distribution<double>(lo, hi)(rng_);
  }
  std::uint64_t pick(std::uint64_t lo, std::uint64_t hi) {
    return std::uniform_int_distribution<std::uint64_t>(lo, hi)(rng_);
  }
  bool chance(double p) { return uniform(0.0, 1.0) < p; }

  std::vector<std::string> signals() {
    static constexpr std::array<const char*, 6> kSignals{"rsi_divergence",  "volume_climax",
                                                         "wick_rejection",  "vwap_reclaim",
                                                         "failed_breakout", "macd_cross"};
    std::vector<std::string> out;
    const auto first = pick(0, kSignals.size() - 1);
    const auto count = pick(2, 4);
    for (std::uint64_t i = 0; i < count; ++i) out.emplace_back(kSignals[(first + i) % 6]);
    return out;
  }

  json::object details(const std::string& kind, double price, SystemClock::time_point now) {
    const std::string bar = utc_timestamp(std::chrono::floor<std::chrono::minutes>(now));
    json::object d;
    d["type"] = kind;
    if (kind == "hod_break") {
      const double previous = round_to(price * uniform(0.97, 0.998), 2);
      d["previous_hod"] = previous;
      d["percent_above_hod"] = round_to((price - previous) / previous * 100.0, 2);
      d["break_count"] = pick(1, 6);
      d["bar_timestamp"] = bar;
      d["first_break_ts"] = utc_timestamp(now - std::chrono::minutes(pick(1, 90)));
      if (chance(0.7)) d["acceleration_ratio"] = round_to(uniform(1.0, 4.0), 2);
    } else if (kind == "lod_break") {
      const double previous = round_to(price * uniform(1.002, 1.03), 2);
      d["previous_lod"] = previous;
      d["percent_below_lod"] = round_to((previous - price) / previous * 100.0, 2);
      d["break_count"] = pick(1, 5);
      d["bar_timestamp"] = bar;
      d["first_break_ts"] = nullptr;
    } else if (kind == "volume_acceleration") {
      const auto early = static_cast<std::int64_t>(pick(2'000, 40'000));
      const double ratio = uniform(2.0, 9.0);
      const auto recent = static_cast<std::int64_t>(static_cast<double>(early) * ratio);
      d["acceleration_ratio"] = round_to(ratio, 2);
      d["early_volume_avg"] = early;
      d["recent_volume_avg"] = recent;
      d["recent_volume_total"] = recent * 5;
      d["window_seconds"] = 300;
      d["price_change_pct"] = round_to(uniform(-3.0, 7.0), 2);
      d["bar_timestamp"] = bar;
    } else if (kind == "top_reversal" || kind == "bottom_reversal") {
      const bool top = kind == "top_reversal";
      const double extreme = round_to(price * (top ? uniform(1.0, 1.04) : uniform(0.96, 1.0)), 2);
      d["tier"] = chance(0.4) ? "strong" : "moderate";
      d[top ? "gain_from_recent_low_pct" : "decline_from_recent_high_pct"] =
          round_to(uniform(6.0, 45.0), 2);
      d[top ? "hod" : "lod"] = extreme;
      d[top ? "hod_breaks" : "lod_breaks"] = pick(1, 8);
      d["signals"] = string_array(signals());
      if (chance(0.8)) d["rsi"] = round_to(top ? uniform(68.0, 88.0) : uniform(12.0, 32.0), 1);
      d["message"] = fmt::format("{} reversal off {} ${:.2f}", top ? "Top" : "Bottom",
                                 top ? "high" : "low", extreme);
    } else {  // squeeze, micro_squeeze
      const double apex = round_to(price * uniform(1.005, 1.05), 2);
      const double vwap = round_to(price * uniform(0.96, 1.02), 2);
      d["apex_bars"] = pick(3, 15);
      d["apex_price"] = apex;
      d["high_slope"] = round_to(-uniform(0.001, 0.02), 4);
      d["low_slope"] = round_to(uniform(0.001, 0.02), 4);
      d["spread_pct"] = round_to(uniform(0.3, 3.5), 2);
      d["vwap"] = vwap;
      d["apex_vs_vwap_pct"] = round_to((apex - vwap) / vwap * 100.0, 2);
      d["candles_analyzed"] = pick(20, 120);
      d["shape"] = chance(0.5) ? "symmetrical" : "ascending";
      d["message"] = fmt::format("{} toward ${:.2f}",
                                 kind == "squeeze" ? "Squeeze tightening" : "Micro squeeze", apex);
      d["bar_timestamp"] = bar;
    }
    return d;
  }

  json::object alert(const std::string& kind, char tier) {
    const auto companies = synthetic_companies();
    const std::size_t ci = pick(0, companies.size() - 1);
    const Company& c = companies[ci];
    double& last = prices_[ci];
    last = std::max(0.05, last * uniform(0.97, 1.04));
    const double price = round_to(last, 2);
    const auto now = SystemClock::now();
    const auto volume = static_cast<std::int64_t>(pick(150'000, 9'000'000));
    const double prev_close = round_to(c.price * uniform(0.85, 1.0), 2);
    const bool news = c.headline != nullptr;

    json::object a;
    // Alert
    a["symbol"] = c.symbol;
    a["timestamp"] = utc_timestamp(now);
    a["alert_type"] = kind;
    a["price"] = price;
    a["volume"] = volume;
    a["volume_ratio"] = round_to(uniform(1.2, 12.0), 2);
    const double session = uniform(0.0, 1.0);
    a["session"] = session < 0.15 ? "premarket" : session < 0.9 ? "regular" : "afterhours";
    a["details"] = details(kind, price, now);
    a["data_source"] = "sip";
    // EnrichedAlert
    a["quality_tier"] = std::string(1, tier);
    a["company_name"] = c.name;
    a["industry"] = c.industry;
    a["sector"] = c.sector;
    a["avg_volume"] = pick(300'000, 3'000'000);
    a["gap_percent"] = round_to(uniform(-5.0, 25.0), 2);
    a["previous_close"] = prev_close;
    a["session_open"] = round_to(prev_close * uniform(0.97, 1.1), 2);
    if (c.short_percent >= 0.0) {
      a["short_percent"] = c.short_percent;
    } else {
      a["short_percent"] = nullptr;
    }
    a["market_cap"] = c.market_cap;
    a["country"] = c.country;
    a["float_shares"] = static_cast<std::uint64_t>(c.float_shares);
    a["true_hod"] = round_to(price * uniform(1.0, 1.05), 2);
    a["watchlist_source"] = chance(0.5) ? "gappers" : "momentum";
    if (ci == 9) a["reverse_split_date"] = "2024-03-18T00:00:00Z";
    a["is_etf"] = false;
    a["shortable_indicator"] = round_to(uniform(0.0, 3.0), 1);
    a["shortable_shares"] = pick(0, 2'000'000);
    a["dollar_volume"] = round_to(price * static_cast<double>(volume), 2);
    a["has_breaking_news"] = news;
    if (news) {
      a["breaking_news_keywords"] = string_array(split_commas(c.keywords));
      a["news_sentiment"] = c.sentiment;
      a["latest_news_ts"] = utc_timestamp(now - std::chrono::minutes(pick(1, 25)));
      a["news_headline"] = c.headline;
      a["is_contract_news"] = std::string_view(c.keywords).find("contract") != std::string::npos;
    }
    a["subscription_type"] = "realtime";
    // Evaluation: A alerts lean towards TAKE, C alerts towards PASS.
    const char* rec = tier == 'A'   ? (chance(0.7) ? "TAKE" : "CAUTION")
                      : tier == 'B' ? (chance(0.5) ? "CAUTION" : "TAKE")
                                    : (chance(0.6) ? "PASS" : "CAUTION");
    a["recommendation"] = rec;
    a["confidence_score"] = round_to(tier == 'A'   ? uniform(0.75, 0.95)
                                     : tier == 'B' ? uniform(0.55, 0.8)
                                                   : uniform(0.3, 0.6),
                                     3);
    a["total_points"] = static_cast<std::int64_t>(tier == 'A'   ? pick(70, 100)
                                                  : tier == 'B' ? pick(45, 75)
                                                                : pick(10, 50));
    if (chance(0.8)) {
      a["historical_win_rate"] = round_to(uniform(0.38, 0.72), 3);
      a["sample_size"] = static_cast<std::int64_t>(pick(20, 420));
    }
    std::vector<std::string> reasoning{
        fmt::format("Relative volume {:.1f}x", a["volume_ratio"].as_double()),
        fmt::format("Float {:.1f}M shares", static_cast<double>(c.float_shares) / 1e6),
    };
    if (news) reasoning.emplace_back("Breaking news catalyst");
    a["reasoning"] = string_array(reasoning);
    a["evaluation_latency_us"] = pick(150, 4000);
    return a;
  }

  std::mt19937_64 rng_;
  std::vector<double> prices_;
  std::uint64_t produced_ = 0;
};

// ---- publishing -------------------------------------------------------------------------------

std::atomic<bool> g_stop{false};

extern "C" void on_stop_signal(int) { g_stop = true; }

std::string text_of(amqp_bytes_t bytes) {
  return std::string(static_cast<const char*>(bytes.bytes), bytes.len);
}

// The client's text for a failed request: the broker's reply for a server exception.
std::string reply_text(const amqp_rpc_reply_t& r) {
  switch (r.reply_type) {
    case AMQP_RESPONSE_NORMAL:
      return "ok";
    case AMQP_RESPONSE_NONE:
      return "no reply";
    case AMQP_RESPONSE_LIBRARY_EXCEPTION:
      return amqp_error_string2(r.library_error);
    case AMQP_RESPONSE_SERVER_EXCEPTION:
      if (r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
        const auto* m = static_cast<const amqp_connection_close_t*>(r.reply.decoded);
        return fmt::format("connection closed {}: {}", m->reply_code, text_of(m->reply_text));
      }
      if (r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
        const auto* m = static_cast<const amqp_channel_close_t*>(r.reply.decoded);
        return fmt::format("channel closed {}: {}", m->reply_code, text_of(m->reply_text));
      }
      return fmt::format("unexpected method 0x{:08x}", r.reply.id);
  }
  return "unknown reply";
}

class Connection {
 public:
  Connection() : conn_(amqp_new_connection()) {}
  ~Connection() {
    if (open_) amqp_connection_close(conn_, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(conn_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Nothing, or the reason it failed.
  std::optional<std::string> open(const amqp_connection_info& info) {
    amqp_socket_t* socket = amqp_tcp_socket_new(conn_);
    if (socket == nullptr) return "cannot create a socket";
    timeval limit{10, 0};
    if (int rc = amqp_socket_open_noblock(socket, info.host, info.port, &limit);
        rc != AMQP_STATUS_OK)
      return fmt::format("connect to {}:{}: {}", info.host, info.port, amqp_error_string2(rc));
    amqp_set_rpc_timeout(conn_, &limit);
    const auto login = amqp_login(conn_, info.vhost, 0, AMQP_DEFAULT_FRAME_SIZE, 0,
                                  AMQP_SASL_METHOD_PLAIN, info.user, info.password);
    if (login.reply_type != AMQP_RESPONSE_NORMAL) return "login: " + reply_text(login);
    open_ = true;
    amqp_channel_open(conn_, 1);
    if (auto r = amqp_get_rpc_reply(conn_); r.reply_type != AMQP_RESPONSE_NORMAL)
      return "channel open: " + reply_text(r);
    return std::nullopt;
  }

  std::optional<std::string> declare_fanout(const std::string& exchange) {
    amqp_exchange_declare(conn_, 1, amqp_cstring_bytes(exchange.c_str()),
                          amqp_cstring_bytes("fanout"), 0, 1, 0, 0, amqp_empty_table);
    if (auto r = amqp_get_rpc_reply(conn_); r.reply_type != AMQP_RESPONSE_NORMAL)
      return fmt::format("declare exchange {}: {}", exchange, reply_text(r));
    return std::nullopt;
  }

  std::optional<std::string> publish(const std::string& exchange, std::string_view body,
                                     bool json_body) {
    amqp_basic_properties_t props{};
    props._flags = AMQP_BASIC_DELIVERY_MODE_FLAG;
    props.delivery_mode = 1;  // transient, as alerts are only worth something while fresh
    if (json_body) {
      props._flags |= AMQP_BASIC_CONTENT_TYPE_FLAG;
      props.content_type = amqp_cstring_bytes("application/json");
    }
    amqp_bytes_t bytes{body.size(), const_cast<char*>(body.data())};
    const int rc = amqp_basic_publish(conn_, 1, amqp_cstring_bytes(exchange.c_str()),
                                      amqp_empty_bytes, 0, 0, &props, bytes);
    if (rc != AMQP_STATUS_OK) return fmt::format("publish: {}", amqp_error_string2(rc));
    return std::nullopt;
  }

  // Closes the channel and the connection; the broker answers only after it has handled every
  // message published before, so a clean close means they all arrived.
  std::optional<std::string> close() {
    const auto ch = amqp_channel_close(conn_, 1, AMQP_REPLY_SUCCESS);
    open_ = false;
    const auto co = amqp_connection_close(conn_, AMQP_REPLY_SUCCESS);
    if (ch.reply_type != AMQP_RESPONSE_NORMAL) return "channel close: " + reply_text(ch);
    if (co.reply_type != AMQP_RESPONSE_NORMAL) return "connection close: " + reply_text(co);
    return std::nullopt;
  }

 private:
  amqp_connection_state_t conn_;
  bool open_ = false;
};

// Sleeps until `deadline` or a stop signal.
void sleep_until(Clock::time_point deadline) {
  while (!g_stop) {
    const auto now = Clock::now();
    if (now >= deadline) return;
    std::this_thread::sleep_for(
        std::min<Clock::duration>(deadline - now, std::chrono::milliseconds(50)));
  }
}

}  // namespace

std::string padded_json(std::string text, std::size_t size) {
  if (text.size() >= size) return text;
  const auto brace = text.rfind('}');
  const auto at = brace == std::string::npos ? text.size() : brace;
  text.insert(at, size - text.size(), ' ');
  return text;
}

SourceFactory synthetic_evaluated_source_factory(std::uint64_t seed) {
  auto next_seed = std::make_shared<std::uint64_t>(seed);
  return [next_seed] { return std::make_unique<EvaluatedSource>((*next_seed)++); };
}

int run_amqp_publisher(const FeedConfig& config, const AmqpOptions& options) {
  SourceFactory sources;
  std::optional<ReplayCounts> replayed;
  if (!config.replay.empty()) {
    std::string error;
    replayed.emplace();
    auto factory =
        replay_source_factory(config.replay, config.speed, ReplayTarget::Broker, *replayed, error);
    if (!factory) {
      record("failed " + error);
      std::fputs(fmt::format("alert-feed: {}\n", error).c_str(), stderr);
      return 1;
    }
    sources = std::move(*factory);
  } else if (!config.file.empty()) {
    std::string error;
    auto factory = file_source_factory(config.file, config.loop, error);
    if (!factory) {
      record("failed " + error);
      return 2;
    }
    sources = std::move(*factory);
  } else {
    auto seed = config.seed;
    if (seed == 0) seed = static_cast<std::uint64_t>(Clock::now().time_since_epoch().count());
    sources = synthetic_evaluated_source_factory(seed);
  }

  std::string url_buffer = options.url;  // the parser cuts its argument into pieces
  amqp_connection_info info{};
  amqp_default_connection_info(&info);
  if (amqp_parse_url(url_buffer.data(), &info) != AMQP_STATUS_OK || info.ssl) {
    record(fmt::format("failed unusable URL {} (amqp://USER:PASS@HOST:PORT/VHOST)",
                       halvenor::mask_url_password(options.url)));
    return 2;
  }

  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // A broker that drops the connection must not kill the process on the next write.
  signal(SIGPIPE, SIG_IGN);

  Connection connection;
  if (auto failed = connection.open(info)) {
    record("failed " + *failed);
    return 1;
  }
  record("connected " + halvenor::mask_url_password(options.url));
  if (auto failed = connection.declare_fanout(options.exchange)) {
    record("failed " + *failed);
    return 1;
  }
  record("exchange " + options.exchange);

  FeedPlan plan{config, sources()};
  const auto start = Clock::now();
  std::uint64_t published = 0;
  for (bool more = true; more && !g_stop;) {
    Step step = plan.next();
    std::optional<std::string> failed;
    switch (step.kind) {
      case Step::Kind::Message:
        sleep_until(start + step.at);
        if (g_stop) break;
        failed = connection.publish(
            options.exchange, padded_json(std::move(step.message.text), options.pad_to), true);
        if (!failed) record(fmt::format("sent {} {}", ++published, step.message.label));
        break;
      case Step::Kind::Garbage:
        failed = connection.publish(options.exchange, step.message.text, false);
        if (!failed) record("sent-garbage");
        break;
      case Step::Kind::Binary:
        failed = connection.publish(options.exchange, step.message.text, false);
        if (!failed) record("sent-binary");
        break;
      case Step::Kind::AppPing:
      case Step::Kind::WsPing:
        break;  // nothing of the kind on a broker
      case Step::Kind::Close:
      case Step::Kind::Drop:
      case Step::Kind::Idle:
        more = false;
        break;
    }
    if (failed) {
      record("failed " + *failed);
      return 1;
    }
  }
  if (auto failed = connection.close()) {
    record("failed " + *failed);
    return 1;
  }
  record(fmt::format("done {}", published));
  if (replayed) {
    const std::string summary = replay_summary(config.replay, ReplayTarget::Broker, *replayed);
    std::fputs(summary.c_str(), stderr);
  }
  return 0;
}

}  // namespace alert_feed
