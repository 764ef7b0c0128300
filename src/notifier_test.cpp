#include "alert_monitor_tui/notifier.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace alert_monitor {
namespace {

using namespace std::chrono;
using halvenor::AlertType;
using halvenor::QualityTier;
using Argv = std::vector<std::string>;

NotificationFields sample_fields() {
  return NotificationFields{.symbol = "QPSI",
                            .tier = "A",
                            .alert_type = "HOD Break",
                            .price = "$4.12",
                            .move = "+1.23%",
                            .headline = "FDA approves",
                            .time = "09:30:05"};
}

TEST(ExpandCommand, ReplacesPlaceholdersInsideEachArgument) {
  struct Case {
    const char* name;
    Argv command;
    void (*change)(NotificationFields&);
    Argv expected;
  };
  const Case cases[] = {
      {"every placeholder",
       {"notify-send", "{tier} {symbol}", "{alert_type} {price} {move}", "{headline}", "{time}"},
       nullptr,
       {"notify-send", "A QPSI", "HOD Break $4.12 +1.23%", "FDA approves", "09:30:05"}},
      {"repeated and adjacent",
       {"p", "{symbol}{symbol}-{tier}{tier}"},
       nullptr,
       {"p", "QPSIQPSI-AA"}},
      {"unknown and unfinished placeholders stay",
       {"p", "{unknown} {Symbol} {symbol", "symbol}", "{}", "{ symbol}", "{{symbol}}"},
       nullptr,
       {"p", "{unknown} {Symbol} {symbol", "symbol}", "{}", "{ symbol}", "{QPSI}"}},
      {"no placeholder",
       {"/usr/bin/logger", "-t", "alerts"},
       nullptr,
       {"/usr/bin/logger", "-t", "alerts"}},
      {"empty value keeps its argument",
       {"p", "{headline}", "x{headline}y"},
       [](NotificationFields& f) { f.headline.clear(); },
       {"p", "", "xy"}},
      {"shell syntax arrives literally",
       {"p", "{symbol}"},
       [](NotificationFields& f) { f.symbol = "$(touch x); rm -rf / `id` | cat > y"; },
       {"p", "$(touch x); rm -rf / `id` | cat > y"}},
      {"a blank never splits an argument",
       {"p", "{symbol}", "[{symbol}]"},
       [](NotificationFields& f) { f.symbol = "a b\tc\nd"; },
       {"p", "a b\tc\nd", "[a b\tc\nd]"}},
      {"quotes and backslashes",
       {"p", "'{symbol}'"},
       [](NotificationFields& f) { f.symbol = "\"'\\"; },
       {"p", "'\"'\\'"}},
      {"a value holding a placeholder is not expanded again",
       {"p", "{symbol} {tier}"},
       [](NotificationFields& f) { f.symbol = "{tier}{headline}"; },
       {"p", "{tier}{headline} A"}},
      {"multi-byte text",
       {"p", "{alert_type}: {headline}"},
       [](NotificationFields& f) {
         f.alert_type = "μSqueeze";
         f.headline = "Ünïcödé ✓";
       },
       {"p", "μSqueeze: Ünïcödé ✓"}},
      {"placeholder as the program", {"{symbol}", "x"}, nullptr, {"QPSI", "x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NotificationFields fields = sample_fields();
    if (c.change != nullptr) c.change(fields);
    const Argv argv = expand_command(c.command, fields);
    EXPECT_EQ(argv, c.expected);
    EXPECT_EQ(argv.size(), c.command.size());
  }
}

halvenor::Instant utc(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s};
}

TEST(NotificationFields, TextsAreTheTablesTexts) {
  AlertRow row;
  row.timestamp = LocalDateTime{utc(2024, 5, 1, 13, 30, 5), -4 * 3600};
  row.symbol = "NXGN";
  row.alert_type = AlertType::VolumeAcceleration;
  row.alert_type_display = "Volume Accel";
  row.price = 0.125;
  row.move_percent = -0.0;
  row.tier = QualityTier::B;
  row.tier_display = "B";
  row.news_headline = "Old headline";  // without breaking news it is not shown

  auto f = NotificationFields::from_row(row);
  EXPECT_EQ(f.symbol, "NXGN");
  EXPECT_EQ(f.tier, "B");
  EXPECT_EQ(f.alert_type, "Volume Accel");
  EXPECT_EQ(f.price, "$0.12");
  EXPECT_EQ(f.move, "-0.00%");
  EXPECT_EQ(f.headline, "");
  EXPECT_EQ(f.time, "09:30:05");

  row.has_breaking_news = true;
  row.news_headline = "Guidance raised";
  row.move_percent = 12.345;
  row.price = 1234.5;
  row.alert_type_display = "Micro Squeeze";
  EXPECT_EQ(NotificationFields::from_row(row).headline, "Guidance raised");
  EXPECT_EQ(NotificationFields::from_row(row).move, "+12.35%");
  EXPECT_EQ(NotificationFields::from_row(row).price, "$1234.50");
  EXPECT_EQ(NotificationFields::from_row(row).alert_type, "Micro Squeeze");

  row.news_headline.reset();
  EXPECT_EQ(NotificationFields::from_row(row).headline, "");
}

}  // namespace
}  // namespace alert_monitor
