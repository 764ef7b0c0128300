// The rows the display keeps, newest first.
#pragma once

#include <cstddef>
#include <iterator>
#include <vector>

#include "alert_monitor_core/formatter.hpp"

namespace alert_monitor {

// The rows a display holds, newest first, up to a bound. They live in one block, taken once
// (for bounds up to kReservedRows) and used as a ring: once the bound is reached, a new row
// takes the oldest row's slot, so taking a row in allocates nothing.
class RowRing {
 public:
  static constexpr std::size_t kReservedRows = 4096;

  explicit RowRing(std::size_t bound) noexcept : bound_(bound) {}

  // Newest first: (*this)[0] is the row pushed last.
  template <class Ring, class Row>
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = AlertRow;
    using difference_type = std::ptrdiff_t;
    using pointer = Row*;
    using reference = Row&;

    Iterator() = default;
    Iterator(Ring* ring, std::size_t at) noexcept : ring_(ring), at_(at) {}
    reference operator*() const { return (*ring_)[at_]; }
    pointer operator->() const { return &(*ring_)[at_]; }
    Iterator& operator++() noexcept {
      ++at_;
      return *this;
    }
    Iterator operator++(int) noexcept {
      Iterator before = *this;
      ++at_;
      return before;
    }
    friend bool operator==(const Iterator& a, const Iterator& b) noexcept { return a.at_ == b.at_; }

   private:
    Ring* ring_ = nullptr;
    std::size_t at_ = 0;
  };
  using iterator = Iterator<RowRing, AlertRow>;
  using const_iterator = Iterator<const RowRing, const AlertRow>;

  // Puts `row` first; past the bound the oldest row goes.
  void push_front(AlertRow&& row);

  std::size_t size() const noexcept { return slots_.size(); }
  bool empty() const noexcept { return slots_.empty(); }
  AlertRow& operator[](std::size_t i) noexcept { return slots_[slot(i)]; }
  const AlertRow& operator[](std::size_t i) const noexcept { return slots_[slot(i)]; }
  iterator begin() noexcept { return {this, 0}; }
  iterator end() noexcept { return {this, size()}; }
  const_iterator begin() const noexcept { return {this, 0}; }
  const_iterator end() const noexcept { return {this, size()}; }

 private:
  // Slots are in arrival order from oldest_, wrapping round.
  std::size_t slot(std::size_t i) const noexcept {
    const std::size_t from_oldest = slots_.size() - 1 - i;
    const std::size_t at = oldest_ + from_oldest;
    return at < slots_.size() ? at : at - slots_.size();
  }

  std::size_t bound_;
  std::size_t oldest_ = 0;
  std::vector<AlertRow> slots_;
};

}  // namespace alert_monitor
