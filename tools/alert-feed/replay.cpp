// Replaying a monitor's recording: the lines, their pace and what each target gets of them.
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "feed.hpp"
#include "halvenor_types/json_span.hpp"

namespace alert_feed {
namespace {

// "2026-12-16T19:40:01.123456Z" (any number of fraction digits, microseconds kept).
std::optional<std::chrono::system_clock::time_point> parse_received(std::string_view text) {
  // Twenty characters is the shortest accepted form, "2026-12-16T19:40:01Z": 19 for date and time
  // plus the Z. It also guarantees that index 19 below exists.
  if (text.size() < 20 || text.back() != 'Z') return std::nullopt;
  const std::string s(text);
  std::tm tm{};
  int consumed = 0;
  // %n stores how many characters were read. Requiring 19 means the fraction or the Z starts
  // exactly at index 19.
  if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                  &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &consumed) != 6 ||
      consumed != 19) {
    return std::nullopt;
  }
  // std::tm counts years from 1900 and months from 0, so 2026-12 becomes 126 and 11.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  long micros = 0;
  std::size_t i = 19;
  if (s[i] == '.') {
    // The first fraction digit is worth 100000 microseconds: ".5" gives 500000, ".123456" gives
    // 123456. After six digits the integer division leaves scale at 0, so further digits are read
    // but add nothing.
    long scale = 100000;
    for (++i; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      micros += (s[i] - '0') * scale;
      scale /= 10;
    }
  }
  // The digit loop stops at the first other character, which must be the closing Z; "01.5x2Z" is
  // refused here.
  if (i != s.size() - 1) return std::nullopt;
  // timegm reads the fields as UTC, so the result doesn't depend on the machine's time zone.
  return std::chrono::system_clock::from_time_t(timegm(&tm)) + std::chrono::microseconds{micros};
}

// Walks a message list shared with other sources through its own index, so each source starts at
// the first message. The list is const and messages are handed out as copies.
class ReplaySource final : public MessageSource {
 public:
  explicit ReplaySource(std::shared_ptr<const std::vector<SourceMessage>> messages)
      : messages_(std::move(messages)) {}
  std::optional<SourceMessage> next() override {
    if (index_ == messages_->size()) return std::nullopt;
    return (*messages_)[index_++];
  }

 private:
  std::shared_ptr<const std::vector<SourceMessage>> messages_;
  std::size_t index_ = 0;
};

}  // namespace

// The full parse only validates the line and its envelope. The payload is then cut from the
// original text instead of being serialised again, so its spacing and number forms survive.
std::optional<RecordedMessage> parse_recording_line(std::string_view line) {
  boost::system::error_code ec;
  const boost::json::value value = boost::json::parse(line, ec);
  if (ec || !value.is_object()) return std::nullopt;
  const auto& object = value.get_object();
  const auto* received = object.if_contains("received");
  const auto* transport = object.if_contains("transport");
  const auto* type = object.if_contains("type");
  // "data" only has to be present and may be any JSON value, even null. The transport must be a
  // string, but its value isn't used.
  if (!received || !received->is_string() || !transport || !transport->is_string() || !type ||
      !type->is_string() || !object.contains("data")) {
    return std::nullopt;
  }
  const std::string_view type_text = type->get_string();
  // replay_text pastes the type into JSON without escaping, which works because only these three
  // names get through.
  if (type_text != "Alert" && type_text != "NewsContext" && type_text != "Evaluated") {
    return std::nullopt;
  }
  auto at = parse_received(received->get_string());
  auto data = halvenor::json::member_span(line, "data");
  if (!at || !data) return std::nullopt;
  // type_text points into the local JSON value, so the result takes its own copy.
  return RecordedMessage{*at, std::string(type_text), std::string(*data)};
}

// Each recorded message belongs to exactly one target: the broker gets the bare data of Evaluated,
// a server gets the other types in an envelope. An empty result means "skip", not failure.
std::optional<std::string> replay_text(const RecordedMessage& message, ReplayTarget target) {
  const bool evaluated = message.type == "Evaluated";
  if (target == ReplayTarget::Broker) {
    if (!evaluated) return std::nullopt;
    return message.data;
  }
  if (evaluated) return std::nullopt;
  return fmt::format(R"({{"type":"{}","data":{}}})", message.type, message.data);
}

// Reads the whole file before anything is served. Only a file that can't be opened gives no
// factory; bad lines are counted and skipped. The counts are added to, not reset, so pass fresh
// ones.
std::optional<SourceFactory> replay_source_factory(const std::string& path, double speed,
                                                   ReplayTarget target, ReplayCounts& counts,
                                                   std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = fmt::format("cannot open {}", path);
    return std::nullopt;
  }
  auto messages = std::make_shared<std::vector<SourceMessage>>();
  std::optional<std::chrono::system_clock::time_point> first;
  std::chrono::steady_clock::duration last_due{};
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Blank lines are dropped without being counted.
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    auto recorded = parse_recording_line(line);
    if (!recorded) {
      ++counts.not_recording;
      continue;
    }
    auto text = replay_text(*recorded, target);
    if (!text) {
      ++counts.other_target;
      continue;
    }
    // Time zero is the first message kept for this target, so skipped lines at the start of the
    // file cause no initial wait.
    if (!first) first = recorded->received;
    // The recorded pace, never backwards (a clock stepped back while recording).
    std::chrono::steady_clock::duration due{};
    if (speed > 0.0) {
      const std::chrono::duration<double> offset = recorded->received - *first;
      due = std::chrono::duration_cast<std::chrono::steady_clock::duration>(offset / speed);
    }
    // Offsets of 0 s, 4 s and 3 s become 0 s, 4 s and 4 s. A message stamped before the first one
    // gets a negative offset, which is raised to 0.
    due = std::max(due, last_due);
    last_due = due;
    messages->push_back(SourceMessage{std::move(*text), recorded->type, due});
    ++counts.messages;
  }
  std::shared_ptr<const std::vector<SourceMessage>> shared = std::move(messages);
  // The lambda holds a share of the list, so the list outlives this function.
  return SourceFactory{[shared] { return std::make_unique<ReplaySource>(shared); }};
}

std::string replay_summary(const std::string& path, ReplayTarget target,
                           const ReplayCounts& counts) {
  // The closing words depend on the target because other_target counts the opposite kind of
  // message for each.
  return fmt::format(
      "alert-feed: replay {}: {} messages; skipped: {} not a recording, {} {}\n", path,
      counts.messages, counts.not_recording, counts.other_target,
      target == ReplayTarget::Broker ? "not Evaluated (broker)"
                                     : "Evaluated (not served by an alert server)");
}

}  // namespace alert_feed
