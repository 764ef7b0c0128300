// The growing byte buffer the display builds its frames in.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>

namespace alert_monitor {

// Bytes appended at the end. Every append is inline: a piece whose length is a constant (an
// escape sequence, a box character, a space) becomes a few stores, and the only call left is
// the growth, which a buffer reused from frame to frame stops needing after its first frames.
// (A std::string calls out of line for every append and every character.) Unlike a string's,
// an append may not be given bytes of the buffer itself: growing frees them.
class FrameText {
 public:
  FrameText() = default;
  FrameText(const FrameText& other) { append(other.data(), other.size()); }
  FrameText& operator=(const FrameText& other) {
    if (this != &other) {
      clear();
      append(other.data(), other.size());
    }
    return *this;
  }
  FrameText(FrameText&& other) noexcept
      : bytes_(std::move(other.bytes_)), size_(other.size_), capacity_(other.capacity_) {
    other.size_ = 0;
    other.capacity_ = 0;
  }
  FrameText& operator=(FrameText&& other) noexcept {
    if (this != &other) {
      bytes_ = std::move(other.bytes_);
      size_ = other.size_;
      capacity_ = other.capacity_;
      other.size_ = 0;
      other.capacity_ = 0;
    }
    return *this;
  }
  ~FrameText() = default;

  const char* data() const noexcept { return bytes_.get(); }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::string_view view() const noexcept { return {bytes_.get(), size_}; }
  operator std::string_view() const noexcept { return view(); }  // NOLINT: used as text

  // Keeps the storage for the next use.
  void clear() noexcept { size_ = 0; }
  // Drops the last byte; the buffer must not be empty.
  void pop_back() noexcept { --size_; }
  // Drops the bytes from `n` on (n at most size()).
  void truncate(std::size_t n) noexcept { size_ = n; }

  [[gnu::always_inline]] void append(const char* bytes, std::size_t n) {
    if (n == 0) return;
    char* at = room_for(n);
    std::memcpy(at, bytes, n);
    size_ += n;
  }
  [[gnu::always_inline]] void append(std::size_t n, char c) {
    if (n == 0) return;
    char* at = room_for(n);
    std::memset(at, c, n);
    size_ += n;
  }
  [[gnu::always_inline]] FrameText& operator+=(std::string_view text) {
    append(text.data(), text.size());
    return *this;
  }
  [[gnu::always_inline]] FrameText& operator+=(char c) {
    *room_for(1) = c;
    ++size_;
    return *this;
  }
  // `n` copies of `c` before the byte at `at` (at most size()).
  void insert(std::size_t at, std::size_t n, char c) {
    if (n == 0) return;
    room_for(n);
    std::memmove(bytes_.get() + at + n, bytes_.get() + at, size_ - at);
    std::memset(bytes_.get() + at, c, n);
    size_ += n;
  }

 private:
  // Where `n` more bytes go, after growing when they do not fit.
  [[gnu::always_inline]] char* room_for(std::size_t n) {
    if (capacity_ - size_ < n) grow(n);
    return bytes_.get() + size_;
  }
  [[gnu::cold]] void grow(std::size_t more);

  std::unique_ptr<char[]> bytes_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace alert_monitor
