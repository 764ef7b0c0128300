// Outside texts with control characters, from each road into the display (a server row, a
// server news context, an evaluated alert), as the frame and a notification get them: every
// such character is one placeholder, which the widths and cuts count as one character. The
// frame of a hostile row is the frame of the same row with a letter in place of each
// placeholder.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "alert_monitor_core/server_message.hpp"
#include "alert_monitor_core/terminal_text.hpp"
#include "alert_monitor_tui/display.hpp"
#include "alert_monitor_tui/main_loop.hpp"
#include "alert_monitor_tui/notifier.hpp"

namespace alert_monitor {
namespace {

using namespace std::chrono;

struct Frames {
  std::string last;
  DisplayOutput output() {
    return DisplayOutput{[this](std::string_view b) { last = std::string(b); },
                         [](std::string_view) {},
                         [] { return LocalDateTime{sys_days{2024y / May / 1} + 12h, 0}; }};
  }
};

DisplaySettings standard() {
  DisplaySettings s;
  s.display_lines = 3;
  s.audio_alerts = false;
  s.mode = DisplayMode::Standard;
  s.min_tier = halvenor::QualityTier::C;
  return s;
}

std::string replaced(std::string text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// A server Alert message; each `~` in the texts stands for a control character `control` gives
// as JSON (or for a Z in the plain twin).
std::string alert_message(std::string_view control) {
  std::string text =
      R"({"type":"Alert","data":{"timestamp":"2024-05-01T13:30:05+00:00","symbol":"~A~",)"
      R"("alert_type":"hod_break","alert_type_code":"~","alert_type_display":"HOD Break",)"
      R"("price":4.12,"move_amount":0.05,"move_percent":1.23,"volume":1500000,)"
      R"("volume_display":"1.5~","volume_ratio":3.4,"tier":"A","tier_display":"A",)"
      R"("details":"Lvl","country":"U~","float_display":"12.5~",)"
      // 31 characters: cut to 27 and "..."
      R"("company_name":"Acme Holdings and Trading Corp~",)"
      R"("sector":"~Health","industry":"Bio~tech","data_source":"ws~",)"
      R"("recommendation":"TAKE","confidence_score":0.82,"reasoning":[],)"
      R"("breaking_news_keywords":["fda~","~"],"has_breaking_news":false})";
  text += "}";
  return replaced(text, "~", control);
}

std::string news_message(std::string_view control) {
  // The headline is 83 characters: cut to 79 and "...".
  std::string text =
      R"({"type":"NewsContext","data":{"symbol":"~A~","timestamp":"2024-05-01T13:30:05Z",)"
      R"("has_breaking_news":true,"articles":[{"provider":"p","article_id":"1","headline":)"
      R"("Acme~ signs a supply agreement with a major automaker; shares jump in early trading",)"
      R"("article_time":"2024-05-01T13:29:00Z","matched_keywords":[]}],"lookback_minutes":30,)"
      R"("keywords":["deal~","~"]}})";
  return replaced(text, "~", control);
}

AlertEvent decoded(const std::string& message) {
  auto m = decode_server_message(message);
  EXPECT_TRUE(m) << message;
  if (!m) return event::Connected{};
  if (auto* alert = std::get_if<server_message::Alert>(&*m)) {
    return event::Row{std::move(alert->data.row)};
  }
  return event::News{std::move(std::get<server_message::NewsContext>(*m).data)};
}

const std::string kR(kPlaceholder);

TEST(OutsideText, ServerTextsDrawAsTheirPlainTwinWithPlaceholders) {
  const char* controls[] = {R"(\u001b)", R"(\u0007)", R"(\u0000)", R"(\t)",     R"(\n)",
                            R"(\u007f)", R"(\u0085)", R"(\u009b)", R"(\u2028)", R"(\u2029)",
                            R"(\u202a)", R"(\u202e)", R"(\u2066)", R"(\u2069)"};
  Frames plain_frames;
  TerminalDisplay plain(standard(), plain_frames.output());
  apply_alert_event(plain, decoded(alert_message("Z")));
  const std::string plain_row = plain_frames.last;
  apply_alert_event(plain, decoded(news_message("Z")));
  const std::string plain_news = plain_frames.last;
  ASSERT_NE(plain_row, plain_news);
  for (const char* control : controls) {
    SCOPED_TRACE(control);
    Frames frames;
    TerminalDisplay display(standard(), frames.output());
    apply_alert_event(display, decoded(alert_message(control)));
    EXPECT_NE(frames.last, plain_row);
    EXPECT_EQ(replaced(frames.last, kR, "Z"), plain_row);
    apply_alert_event(display, decoded(news_message(control)));
    EXPECT_EQ(replaced(frames.last, kR, "Z"), plain_news);
    ASSERT_EQ(display.rows().size(), 1u) << "the news found its row by the safe symbol";

    const auto fields = NotificationFields::from_row(display.rows()[0]);
    EXPECT_EQ(fields.symbol, kR + "A" + kR);
    EXPECT_EQ(fields.headline,
              "Acme" + kR + " signs a supply agreement with a major automaker; shares jump in "
              "early trading");
    EXPECT_EQ(expand_command({"notify", "{symbol}: {headline}"}, fields)[1],
              fields.symbol + ": " + fields.headline);
  }
}

TEST(OutsideText, EvaluatedTextsDrawAsTheirPlainTwinWithPlaceholders) {
  const auto alert = [](const std::string& c) {
    halvenor::EvaluatedAlert v;
    v.enriched.alert.symbol = c + "A" + c;
    v.enriched.alert.timestamp = sys_days{2024y / May / 1} + 13h + 30min;
    v.enriched.alert.details = halvenor::HodBreak{};
    v.enriched.alert.data_source = "ws" + c;
    v.enriched.company_name = "Acme Holdings and Trading Corp" + c;
    v.enriched.sector = c + "Health";
    v.enriched.industry = "Bio" + c;
    v.enriched.country = "U" + c;
    v.enriched.has_breaking_news = true;
    v.enriched.news_headline = "Shares jump " + c;
    v.enriched.breaking_news_keywords = std::vector<std::string>{"fda" + c, c};
    return v;
  };
  Frames plain_frames;
  TerminalDisplay plain(standard(), plain_frames.output());
  apply_alert_event(plain, event::Row{AlertRow::from_evaluated(alert("Z"))});
  for (const std::string c : {"\x1b", "\x07", "\x7f", "\u0085", "\u2028", "\u202e", "\u2066"}) {
    SCOPED_TRACE(c);
    Frames frames;
    TerminalDisplay display(standard(), frames.output());
    apply_alert_event(display, event::Row{AlertRow::from_evaluated(alert(c))});
    EXPECT_NE(frames.last, plain_frames.last);
    EXPECT_EQ(replaced(frames.last, kR, "Z"), plain_frames.last);
    EXPECT_EQ(NotificationFields::from_row(display.rows()[0]).headline, "Shares jump " + kR);
  }
}

}  // namespace
}  // namespace alert_monitor
