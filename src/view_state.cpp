/*
 * Keeps what the user has chosen to see of the kept rows (pause, scroll offset, filter, tier,
 * order, help) and works out which rows a frame shows. Key presses change this state and return an
 * effect for the caller to carry out, while each arriving row is reported separately so that a
 * paused or scrolled view can hold its place. For a frame, select() turns the state into ring
 * indices, where index 0 is the newest row, and pulls the offset back into range. It also leaves
 * the counts that status() prints, so it has to run first. The rows themselves are never changed
 * here.
 */
#include "alert_monitor_tui/view_state.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "alert_monitor_tui/display.hpp"
#include "display_cells.hpp"
#include "halvenor_common/text_controls.hpp"

namespace alert_monitor {

namespace {

using Key = KeyPress::Key;

// Folds ASCII letters only. Bytes of multi-byte UTF-8 characters pass unchanged, so folding cannot
// break a sequence or change a length.
char fold(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string folded(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = fold(c);
  return out;
}

// `folded_part` is in lower case already.
bool starts_with_folded(std::string_view text, std::string_view folded_part) noexcept {
  if (text.size() < folded_part.size()) return false;
  for (std::size_t i = 0; i < folded_part.size(); ++i) {
    if (fold(text[i]) != folded_part[i]) return false;
  }
  return true;
}

// The bound is written as a sum because `text.size() - folded_part.size()` would wrap around when
// the part is longer than the text.
bool contains_folded(std::string_view text, std::string_view folded_part) noexcept {
  for (std::size_t at = 0; at + folded_part.size() <= text.size(); ++at) {
    if (starts_with_folded(text.substr(at), folded_part)) return true;
  }
  return false;
}

// `All` leaves the switch and gets C, the bound that is also the fallback.
halvenor::QualityTier least_tier(ViewTier tier) noexcept {
  switch (tier) {
    case ViewTier::All:
      break;
    case ViewTier::BAndAbove:
      return halvenor::QualityTier::B;
    case ViewTier::AOnly:
      return halvenor::QualityTier::A;
  }
  return halvenor::QualityTier::C;
}

// Steps by integer value and goes from `last` back to 0, so the enumerators must be numbered from
// 0 without gaps and `last` must be the highest.
template <class Enum>
Enum next_of(Enum value, Enum last) noexcept {
  return value == last ? Enum{} : static_cast<Enum>(static_cast<int>(value) + 1);
}

bool is_control_c(const KeyPress& key) noexcept {
  return key.key == Key::Character && key.control &&
         (key.character == U'c' || key.character == U'C');
}

// A character that can stand in a filter: one the terminal shows, typed without Control.
bool typeable(const KeyPress& key) noexcept {
  if (key.key != Key::Character || key.control) return false;
  const char32_t c = key.character;
  // Surrogates and values above 0x10ffff have no valid UTF-8 form, so they must not reach the
  // encoder that extends the filter.
  return c <= 0x10ffff && !(c >= 0xd800 && c < 0xe000) && !halvenor::is_control_character(c);
}

}  // namespace

// The texts describe the keys handled in press_viewing() and have to be changed together with
// them. The array is static, so the returned reference stays valid.
const std::array<std::string_view, 12>& ViewState::help_items() noexcept {
  static constexpr std::array<std::string_view, 12> items = {
      "p/space pause",    "Up/Down k/j scroll", "PgUp/PgDn page",
      "Home/g live view", "End/G oldest",       "/ filter (Enter keeps, Esc drops)",
      "t tier",           "m compact/standard", "s order",
      "c clear view",     "? this help",        "q/Esc/Ctrl-C quit"};
  return items;
}

// An open filter prompt counts as not live even while it is empty; the help screen has no
// influence.
bool ViewState::live() const noexcept {
  return !paused_ && offset_ == 0 && folded_.empty() && !editing_ && tier_ == ViewTier::All &&
         order_ == ViewOrder::Newest;
}

// The filter must begin the symbol but may stand anywhere in the headline or company name: "ab"
// finds the symbol ABX but not CAB, yet it finds a company called Cabot.
bool ViewState::matches(const AlertRow& row) const {
  if (!halvenor::tier_passes(row.tier, least_tier(tier_))) return false;
  if (folded_.empty()) return true;
  return starts_with_folded(row.symbol, folded_) ||
         (row.news_headline && contains_folded(*row.news_headline, folded_)) ||
         (row.company_name && contains_folded(*row.company_name, folded_));
}

// A new row moves the older ones up by one index. While paused, all arrivals are counted, matching
// or not, because the count is used as a ring index; resume() makes up for the offset later.
void ViewState::row_added(const AlertRow& row) {
  if (paused_) {
    ++since_pause_;
  } else if (offset_ > 0 && order_ == ViewOrder::Newest && matches(row)) {
    ++offset_;  // the rows in view stay where they are
  }
}

// After 7 arrivals during a pause, index 7 is the row that was newest when it began. The cap
// matters once more rows have arrived than the ring holds; there are then no candidates.
std::size_t ViewState::first_candidate(const RowRing& rows) const noexcept {
  return paused_ ? std::min(since_pause_, rows.size()) : 0;
}

std::size_t ViewState::count_matching(const RowRing& rows, std::size_t from, std::size_t to) const {
  std::size_t n = 0;
  for (std::size_t i = from; i < to; ++i) n += matches(rows[i]) ? 1 : 0;
  return n;
}

// Catches up on the shifts row_added() left out during the pause: at offset 4, with 3 matching
// rows among 5 arrivals, the offset becomes 7 and the same rows stay in view. At offset 0 the view
// jumps to the newest rows.
void ViewState::resume(const RowRing& rows) {
  if (offset_ > 0 && order_ == ViewOrder::Newest) {
    offset_ += count_matching(rows, 0, std::min(since_pause_, rows.size()));
  }
  paused_ = false;
  since_pause_ = 0;
}

// Control-C is tested first so that it quits from the help screen and the filter prompt too. Any
// other key only closes the help and is not acted on further. `page` is the number of rows one
// page scrolls.
ViewState::Effect ViewState::press(const KeyPress& key, const RowRing& rows, std::size_t page) {
  if (is_control_c(key)) return Effect::Quit;
  if (help_) {
    help_ = false;
    return Effect::Redraw;
  }
  return editing_ ? press_editing(key) : press_viewing(key, rows, page);
}

// Letters are text here, not commands. Cases that change the filter break out to the common end;
// the others return directly.
ViewState::Effect ViewState::press_editing(const KeyPress& key) {
  switch (key.key) {
    case Key::Enter:
      editing_ = false;
      return Effect::Redraw;
    case Key::Escape:
      editing_ = false;
      filter_.clear();
      folded_.clear();
      return Effect::Redraw;
    case Key::Backspace:
      if (filter_.empty()) return Effect::None;
      // Removes one whole character: first its continuation bytes (10xxxxxx), then the lead byte
      // below. For "é", C3 A9, the loop drops A9 and the last pop_back drops C3.
      while (!filter_.empty() && (static_cast<unsigned char>(filter_.back()) & 0xC0) == 0x80) {
        filter_.pop_back();
      }
      if (!filter_.empty()) filter_.pop_back();
      break;
    case Key::Character: {
      if (!typeable(key) || char_count(filter_) >= kFilterLimit) return Effect::None;
      FrameText text;
      display_cells::append_utf8(text, key.character);
      filter_ += text.view();
      break;
    }
    default:
      return Effect::None;
  }
  // matches() reads only the folded copy, while status() shows the filter as typed, so both must
  // change together.
  folded_ = folded(filter_);
  offset_ = 0;
  return Effect::Redraw;
}

ViewState::Effect ViewState::press_viewing(const KeyPress& key, const RowRing& rows,
                                           std::size_t page) {
  // The largest offset that still fills a page: 30 matching rows and a page of 10 give 20, and 10
  // or fewer give 0. It tests every candidate row, so only the keys that need it call it.
  const auto bottom = [&] {
    const std::size_t n = count_matching(rows, first_candidate(rows), rows.size());
    return n > page ? n - page : 0;
  };
  const std::size_t before = offset_;
  switch (key.key) {
    case Key::Up:
      offset_ = offset_ > 0 ? offset_ - 1 : 0;
      return offset_ != before ? Effect::Redraw : Effect::None;
    case Key::PageUp:
      offset_ = offset_ > page ? offset_ - page : 0;
      return offset_ != before ? Effect::Redraw : Effect::None;
    case Key::Down:
      offset_ = std::min(offset_ + 1, bottom());
      return offset_ != before ? Effect::Redraw : Effect::None;
    case Key::PageDown:
      offset_ = std::min(offset_ + page, bottom());
      return offset_ != before ? Effect::Redraw : Effect::None;
    case Key::Home:
      // Set before resume(), which then has no offset to carry forward. Filter, tier and order
      // stay as they are.
      offset_ = 0;
      resume(rows);
      return Effect::Redraw;
    case Key::End:
      offset_ = bottom();
      return Effect::Redraw;
    case Key::Escape:
      return Effect::Quit;
    case Key::Character:
      break;
    default:
      return Effect::None;
  }
  // Comes before the Control test, so a key whose action is Quit works with Control held as well;
  // other Control combinations do nothing.
  if (key.action == KeyAction::Quit) return Effect::Quit;
  if (key.control) return Effect::None;
  switch (key.character) {
    case U'p':
    case U' ':
      if (paused_) {
        resume(rows);
      } else {
        paused_ = true;
        since_pause_ = 0;
      }
      return Effect::Redraw;
    case U'k':
      // The letter keys reuse the branch of the named key, which returns from the first switch, so
      // the recursion is one level deep.
      return press_viewing(KeyPress{Key::Up}, rows, page);
    case U'j':
      return press_viewing(KeyPress{Key::Down}, rows, page);
    case U'g':
      return press_viewing(KeyPress{Key::Home}, rows, page);
    case U'G':
      return press_viewing(KeyPress{Key::End}, rows, page);
    case U'/':
      // Starts from an empty filter, so the previous one is dropped as soon as the prompt opens.
      editing_ = true;
      filter_.clear();
      folded_.clear();
      offset_ = 0;
      return Effect::Redraw;
    case U't':
      tier_ = next_of(tier_, ViewTier::AOnly);
      // The offset counts positions in the selected list, which another tier or order changes.
      offset_ = 0;
      return Effect::Redraw;
    case U's':
      order_ = next_of(order_, ViewOrder::Symbol);
      offset_ = 0;
      return Effect::Redraw;
    case U'm':
      return Effect::SwitchMode;
    // Resets the whole view, including pause, filter, tier and order; the kept rows are untouched.
    case U'c':
      *this = ViewState{};
      return Effect::Redraw;
    case U'?':
      help_ = true;
      return Effect::Redraw;
    default:
      return Effect::None;
  }
}

// Fills `out` with the ring indices of at most `shown` rows, in drawing order.
void ViewState::select(const RowRing& rows, std::size_t shown, std::vector<std::size_t>& out) {
  out.clear();
  if (folded_.empty() && tier_ == ViewTier::All && order_ == ViewOrder::Newest) {
    // Every row from the first candidate on is in view, in the ring's order: no need to look at
    // them (a paused or scrolled view of many kept rows costs no more per frame than a live one).
    const std::size_t first = first_candidate(rows);
    matching_ = rows.size() - first;
    // Keeps the last page full when the list has become shorter: with 100 matching rows, 20 shown
    // and an offset of 95, the offset becomes 80.
    offset_ = std::min(offset_, matching_ > shown ? matching_ - shown : 0);
    drawn_ = std::min(shown, matching_ - offset_);
    for (std::size_t i = 0; i < drawn_; ++i) out.push_back(first + offset_ + i);
    return;
  }
  candidates_.clear();
  for (std::size_t i = first_candidate(rows); i < rows.size(); ++i) {
    if (matches(rows[i])) candidates_.push_back(i);
  }
  // Sorts indices, not rows. The sort is stable, so rows with equal keys stay newest first.
  const auto by = [&](auto key) {
    std::stable_sort(candidates_.begin(), candidates_.end(),
                     [&](std::size_t a, std::size_t b) { return key(rows[a], rows[b]); });
  };
  switch (order_) {
    case ViewOrder::Newest:
      break;
    case ViewOrder::Tier:
      by([](const AlertRow& a, const AlertRow& b) {
        return static_cast<int>(a.tier) < static_cast<int>(b.tier);
      });
      break;
    case ViewOrder::Move:
      // The largest move first; a move that is not a number last.
      by([](const AlertRow& a, const AlertRow& b) {
        // NaN moves rank equal to each other and after every number; a bare `>` would not give the
        // consistent ordering that the sort requires.
        if (std::isnan(b.move_percent)) return !std::isnan(a.move_percent);
        return !std::isnan(a.move_percent) && a.move_percent > b.move_percent;
      });
      break;
    case ViewOrder::Symbol:
      by([](const AlertRow& a, const AlertRow& b) { return a.symbol < b.symbol; });
      break;
  }
  matching_ = candidates_.size();
  offset_ = std::min(offset_, matching_ > shown ? matching_ - shown : 0);
  const std::size_t n = std::min(shown, matching_ - offset_);
  out.assign(candidates_.begin() + static_cast<std::ptrdiff_t>(offset_),
             candidates_.begin() + static_cast<std::ptrdiff_t>(offset_ + n));
  drawn_ = n;
}

// Empty for a live view. The parts are joined with " - ", and the row counts are those of the last
// select().
std::string ViewState::status() const {
  std::string out;
  const auto part = [&out](std::string_view text) {
    if (!out.empty()) out += " - ";
    out += text;
  };
  if (paused_) part(fmt::format("PAUSED +{}", since_pause_));
  // Positions are shown from 1: offset 20 with 10 rows drawn of 57 reads "21-30 of 57". With
  // nothing drawn the range would run backwards, so it is left out.
  if (offset_ > 0 && drawn_ > 0) part(fmt::format("{}-{} of {}", offset_ + 1, offset_ + drawn_, matching_));
  // The prompt shows even with no text yet, as "filter: _" and the row count; the underscore marks
  // that typing is still going on.
  if (editing_ || !filter_.empty()) {
    part(fmt::format("filter: {}{} ({} {})", filter_, editing_ ? "_" : "", matching_,
                     matching_ == 1 ? "row" : "rows"));
  }
  if (tier_ == ViewTier::BAndAbove) part("tier B+");
  if (tier_ == ViewTier::AOnly) part("tier A");
  if (order_ == ViewOrder::Tier) part("by tier");
  if (order_ == ViewOrder::Move) part("by move");
  if (order_ == ViewOrder::Symbol) part("by symbol");
  return out;
}

}  // namespace alert_monitor
