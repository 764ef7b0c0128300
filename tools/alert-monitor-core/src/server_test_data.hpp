// Data members of server messages shared by the tests of the message handling and the recorder.
#pragma once

#include <string_view>

namespace alert_monitor::test_data {

// A row with every required field, plus a member the row does not know.
constexpr std::string_view kRowData =
    R"({"timestamp":"2024-05-01T13:30:05+00:00","symbol":"KTRA","alert_type":"hod_break",)"
    R"("alert_type_code":"H","alert_type_display":"HOD Break","price":4.12,"move_amount":0.05,)"
    R"("move_percent":1.23,"volume":1500000,"volume_display":"1.5M","volume_ratio":3.4,)"
    R"("tier":"A","tier_display":"A","details":"Lvl: $4.07","recommendation":"TAKE",)"
    R"("confidence_score":0.82,"reasoning":["Relative volume 3.4x"],"not_a_row_field":[1,2]})";

constexpr std::string_view kNewsData =
    R"({"symbol":"NXGN","timestamp":"2024-05-01T13:30:05+00:00","has_breaking_news":true,)"
    R"("articles":[],"lookback_minutes":30,"keywords":["agreement"],"news_sentiment":0.5})";

}  // namespace alert_monitor::test_data
