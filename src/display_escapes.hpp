// The terminal sequences and box characters the display writes, named once for its sources.
#pragma once

#include <string_view>

namespace alert_monitor::display_text {

// ECMA-48 sequences, named once.
constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kGreen = "\x1b[92m";
constexpr std::string_view kRed = "\x1b[91m";
constexpr std::string_view kBlue = "\x1b[94m";
constexpr std::string_view kMagenta = "\x1b[95m";
constexpr std::string_view kCyan = "\x1b[36m";
constexpr std::string_view kYellow = "\x1b[93m";
// Erases from the cursor to the end of the line, so the cursor must already be at the left margin
// for a whole line to go.
constexpr std::string_view kEraseLine = "\x1b[K";
constexpr std::string_view kLineStart = "\r\x1b[K";
constexpr std::string_view kBell = "\x07";
constexpr std::string_view kCursorHome = "\x1b[H";
// Leaves the cursor where it is; kCursorHome is what moves it to the top left corner.
constexpr std::string_view kEraseScreen = "\x1b[2J";

// Each box character here is three bytes of UTF-8 but one column, so widths must be counted in
// characters.
constexpr std::string_view kTopLeft = "┌";
constexpr std::string_view kHorizontal = "─";
constexpr std::string_view kTopRight = "┐";
constexpr std::string_view kVertical = "│";
constexpr std::string_view kBottomLeft = "└";
constexpr std::string_view kBottomRight = "┘";

}  // namespace alert_monitor::display_text
