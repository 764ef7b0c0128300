// The direct reading: one sink for every shape, holding a stack of the values it is inside.
#include "halvenor_types/decode_events.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "halvenor_types/json_events.hpp"

namespace halvenor::decode {
namespace {

using Kind = Shape::Kind;

// What the reading is inside before the document's value begins: it takes no scalar and no key.
constexpr Shape kOutside = [] {
  Shape s;
  s.kind = Kind::Internal;
  return s;
}();

class ShapeEvents {
 public:
  ShapeEvents() noexcept { frames_[0].shape = &kOutside; }

  void start(const Shape& root, void* out) noexcept {
    root_ = &root;
    root_out_ = out;
    depth_ = 0;
    skip_ = 0;
    done_ = false;
  }
  bool done() const noexcept { return done_; }

  bool key(std::string_view name) {
    Frame& f = top();
    // Members mostly come in declaration order: the field after the last one is tried here,
    // inline, and any other name out of line.
    if (f.state == State::Key && f.names != nullptr) {  // a record's
      const std::size_t next = f.seen == 0 ? 0 : f.field + std::size_t{1};
      const FieldNames& names = *f.names;
      if (next < names.size() && same_name(names[next], name)) return field(f, next);
    }
    return other_key(f, name);
  }
  bool string(std::string_view text) {
    // A string field, the most common value, inline; anything else out of line.
    Frame& f = top();
    if (f.state == State::Value) {
      const FieldEntry& e = f.fields[f.field];
      if (e.hook == EventHook::String) {
        e.string_slot(f.out[e.part])->assign(text.data(), text.size());
        f.state = State::Key;
        return true;
      }
    }
    return other_string(f, text);
  }
  bool number(std::string_view raw, const json::NumberValue& value) {
    return scalar(ScalarEvent{json::Kind::Number, raw, false, value});
  }
  bool boolean(bool value) { return scalar(ScalarEvent{json::Kind::Bool, {}, value}); }
  bool null();
  bool begin_object() { return begin(false); }
  bool begin_array() { return begin(true); }
  bool end_object();
  bool end_array();

 private:
  enum class State : std::uint8_t {
    Key,        // between members (an array-form record or a list: before the next element)
    Value,      // a record's field `field` comes next
    List,       // inside a record's list of strings
    Tag,        // an Internal value: its tag member must come first
    TagValue,   // the tag's value comes next
    Content,    // an Adjacent value's payload comes next
    ArrayTag,   // an Adjacent value in array form: the tag, then
    ArrayData,  // the payload, then
    ArrayEnd,   // the end
    Skip,       // inside a value no shape reads, after a key of this frame
  };
  struct Frame {
    const Shape* shape = nullptr;
    // A record's (none for any other shape), taken from its shape for the events of each member.
    const FieldNames* names = nullptr;
    const FieldEntry* fields = nullptr;
    std::array<void*, Shape::kMaxParts> out{};
    SeenSet seen = 0;
    std::size_t field = 0;  // Record: the field being read
    std::size_t count = 0;  // array-form Record: elements so far
    State state = State::Key;
    bool array_form = false;
    bool have_tag = false;      // Adjacent
    bool have_content = false;  // Adjacent
    std::size_t alternative = 0;
    void* payload = nullptr;
    std::vector<std::string>* list = nullptr;
    std::string_view reject;  // a name that may not come (an Internal value's tag again)
  };
  // The deepest a shape nests (a list of records in a record in a tagged message), with room.
  static constexpr std::size_t kMaxDepth = 8;

  // frames_[0] stands for the outside of the document's value.
  Frame& top() noexcept { return frames_[depth_]; }

  bool field(Frame& f, std::size_t i) noexcept {
    if ((f.seen & field_bit(i)) != 0) return false;  // a duplicate field
    f.seen |= field_bit(i);
    f.field = i;
    f.state = State::Value;
    return true;
  }
  // The next value is a record's field: named by the key before it, or the next in order.
  bool enter_value(Frame& f) noexcept {
    if (f.names == nullptr) return false;  // not a record
    if (f.state == State::Value) return true;
    if (!f.array_form || f.state != State::Key || f.count >= f.names->size()) return false;
    f.count++;
    return field(f, f.count - 1);
  }
  void* out_of(const Frame& f, const FieldEntry& e) const noexcept { return f.out[e.part]; }

  bool scalar(const ScalarEvent& e) {
    Frame& f = top();
    if (f.state != State::Value) {
      if (f.state == State::Skip) return skipped_scalar(f);
      if (!enter_value(f)) return false;
    }
    const FieldEntry& entry = f.fields[f.field];
    if (entry.hook != EventHook::Scalar) return false;
    f.state = State::Key;
    return entry.take(out_of(f, entry), e, scratch_);
  }
  bool skipped_scalar(Frame& f) noexcept {
    if (skip_ == 0) f.state = State::Key;
    return true;
  }
  bool end_skipped(Frame& f) noexcept {
    if (skip_ == 0) return false;
    if (--skip_ == 0) f.state = State::Key;
    return true;
  }
  bool skip(Frame& f) noexcept {
    f.state = State::Skip;
    skip_ = 0;
    return true;
  }

  // The length of a list field the last time it was read, up to kListHint: room for that many
  // is made when its list starts, so lists of a steady length are allocated once.
  struct Hint {
    const FieldEntry* entry = nullptr;
    std::uint8_t length = 0;
  };
  static constexpr std::size_t kListHint = 8;
  Hint& hint(const FieldEntry& e) noexcept {
    return hints_[reinterpret_cast<std::uintptr_t>(&e) / sizeof(FieldEntry) % hints_.size()];
  }

  bool other_key(Frame& f, std::string_view name);
  bool other_string(Frame& f, std::string_view text);
  bool tag_value(Frame& f, std::string_view text);
  bool begin(bool array);
  bool push(const Shape& shape, void* out, bool array);
  bool pop();

  const Shape* root_ = nullptr;
  void* root_out_ = nullptr;
  std::array<Frame, kMaxDepth + 1> frames_{};
  std::size_t depth_ = 0;
  std::size_t skip_ = 0;  // containers open inside a skipped value
  bool done_ = false;
  json::Value scratch_;  // the scalar handed to a reader without a taker, reused
  std::array<Hint, 32> hints_{};
};

bool ShapeEvents::other_key(Frame& f, std::string_view name) {
  if (f.state == State::Skip) return skip_ > 0;  // a key inside a skipped value
  if (f.state != State::Key && f.state != State::Tag) return false;
  switch (f.shape->kind) {
    case Kind::Record: {
      const int i = f.names->find(name);
      if (i >= 0) return field(f, static_cast<std::size_t>(i));
      if (!f.reject.empty() && same_name(name, f.reject)) return false;
      return skip(f);
    }
    case Kind::Internal:
      // The tag first, as the platform writes it; anything else goes the tree way.
      if (f.state != State::Tag || !same_name(name, f.shape->tag)) return false;
      f.state = State::TagValue;
      return true;
    case Kind::Adjacent:
      if (same_name(name, f.shape->tag)) {
        if (f.have_tag) return false;
        f.state = State::TagValue;
        return true;
      }
      if (same_name(name, f.shape->content)) {
        // A payload before its tag is left to the tree, which holds it until the tag is known.
        if (!f.have_tag || f.have_content) return false;
        f.state = State::Content;
        return true;
      }
      return skip(f);
    case Kind::List:
      break;
  }
  return false;
}

bool ShapeEvents::other_string(Frame& f, std::string_view text) {
  if (f.state == State::Skip) return skipped_scalar(f);
  if (f.state == State::List) {
    f.list->emplace_back(text);
    return true;
  }
  if (f.state == State::TagValue || f.state == State::ArrayTag) return tag_value(f, text);
  if (!enter_value(f)) return false;
  const FieldEntry& e = f.fields[f.field];
  if (e.hook == EventHook::String) {
    e.string_slot(out_of(f, e))->assign(text.data(), text.size());
    f.state = State::Key;
    return true;
  }
  if (e.hook != EventHook::Scalar) return false;
  f.state = State::Key;
  return e.take(out_of(f, e), ScalarEvent{json::Kind::String, text, false}, scratch_);
}

bool ShapeEvents::tag_value(Frame& f, std::string_view text) {
  const Shape& shape = *f.shape;
  const int i = shape.alternatives->find(text);
  if (i < 0) return false;
  const auto alternative = static_cast<std::size_t>(i);
  void* payload = nullptr;
  if (!shape.emplace(f.out[0], alternative, &payload)) return false;
  if (shape.kind == Kind::Internal) {
    // The rest of the object is the alternative's record, read in this frame.
    const std::string_view tag = shape.tag;
    f = Frame{};
    f.shape = shape.payloads[alternative];
    f.names = f.shape->names;
    f.fields = f.shape->fields;
    f.out[0] = payload;
    f.reject = tag;
    return true;
  }
  f.alternative = alternative;
  f.payload = payload;
  f.have_tag = true;
  f.state = f.state == State::ArrayTag ? State::ArrayData : State::Key;
  return true;
}

bool ShapeEvents::null() {
  Frame& f = top();
  if (f.state == State::Skip) return skipped_scalar(f);
  if (f.shape->kind == Kind::Adjacent) {
    // Only a unit's payload may be null.
    if ((f.state != State::Content && f.state != State::ArrayData) ||
        f.shape->payloads[f.alternative] != nullptr) {
      return false;
    }
    f.have_content = true;
    f.state = f.state == State::ArrayData ? State::ArrayEnd : State::Key;
    return true;
  }
  if (!enter_value(f)) return false;
  const FieldEntry& e = f.fields[f.field];
  if (e.optional) {
    e.reset(out_of(f, e));
    f.state = State::Key;
    return true;
  }
  if (e.hook != EventHook::Scalar) return false;
  f.state = State::Key;
  return e.take(out_of(f, e), ScalarEvent{json::Kind::Null, {}, false}, scratch_);
}

bool ShapeEvents::begin(bool array) {
  if (depth_ == 0) return push(*root_, root_out_, array);
  Frame& f = top();
  if (f.state == State::Skip) {
    ++skip_;
    return true;
  }
  switch (f.shape->kind) {
    case Kind::Record: {
      if (!enter_value(f)) return false;
      const FieldEntry& e = f.fields[f.field];
      if (e.hook == EventHook::Nested) return push(*e.shape, e.nested_slot(out_of(f, e)), array);
      if (!array || e.hook != EventHook::StringList) return false;
      f.list = e.list_slot(out_of(f, e));
      if (const Hint& h = hint(e); h.entry == &e) f.list->reserve(h.length);
      f.state = State::List;
      return true;
    }
    case Kind::List:
      return push(*f.shape->element, f.shape->append(f.out[0]), array);
    case Kind::Adjacent: {
      if (f.state != State::Content && f.state != State::ArrayData) return false;
      const Shape* payload = f.shape->payloads[f.alternative];
      return payload != nullptr && push(*payload, f.payload, array);
    }
    case Kind::Internal:
      break;
  }
  return false;
}

bool ShapeEvents::push(const Shape& shape, void* out, bool array) {
  if (depth_ == kMaxDepth) return false;
  switch (shape.kind) {
    case Kind::Record:
      if (array && !shape.array_form) return false;
      break;
    case Kind::List:
      if (!array) return false;
      break;
    case Kind::Internal:
      if (array) return false;
      break;
    case Kind::Adjacent:
      break;
  }
  Frame& f = frames_[++depth_];
  f.shape = &shape;
  f.names = shape.names;
  f.fields = shape.fields;
  f.seen = 0;
  f.count = 0;
  f.state = State::Key;
  f.array_form = array;
  f.have_tag = false;
  f.have_content = false;
  f.reject = {};
  if (shape.parts == nullptr) {
    f.out[0] = out;
  } else {
    for (std::size_t p = 0; p < shape.part_count; ++p) f.out[p] = shape.parts[p](out);
  }
  if (shape.kind == Kind::Internal) f.state = State::Tag;
  if (shape.kind == Kind::Adjacent && array) f.state = State::ArrayTag;
  return true;
}

// The top value has ended: the one it is in goes on after it.
bool ShapeEvents::pop() {
  if (--depth_ == 0) {
    done_ = true;
    return true;
  }
  Frame& f = top();
  switch (f.shape->kind) {
    case Kind::Record:
      f.state = State::Key;
      break;
    case Kind::Adjacent:
      f.have_content = true;
      f.state = f.array_form ? State::ArrayEnd : State::Key;
      break;
    case Kind::List:
    case Kind::Internal:
      break;
  }
  return true;
}

bool ShapeEvents::end_object() {
  Frame& f = top();
  if (f.state == State::Skip) return end_skipped(f);
  if (f.array_form || f.state != State::Key) return false;
  switch (f.shape->kind) {
    case Kind::Record:
      if ((f.shape->required & ~f.seen) != 0) return false;  // a missing field
      return pop();
    case Kind::Adjacent:
      if (!f.have_tag || (!f.have_content && f.shape->payloads[f.alternative] != nullptr)) {
        return false;
      }
      return pop();
    case Kind::List:
    case Kind::Internal:
      break;
  }
  return false;
}

bool ShapeEvents::end_array() {
  Frame& f = top();
  if (f.state == State::Skip) return end_skipped(f);
  if (f.state == State::List) {
    const FieldEntry& e = f.fields[f.field];
    hint(e) = Hint{&e, static_cast<std::uint8_t>(std::min<std::size_t>(f.list->size(), kListHint))};
    f.state = State::Key;
    return true;
  }
  switch (f.shape->kind) {
    case Kind::Record:
      // Fewer elements or more than the fields are an invalid length.
      if (!f.array_form || f.state != State::Key || f.count != f.names->size()) {
        return false;
      }
      return pop();
    case Kind::List:
      return pop();
    case Kind::Adjacent:
      if (!f.array_form || f.state != State::ArrayEnd) return false;
      return pop();
    case Kind::Internal:
      break;
  }
  return false;
}

}  // namespace

bool read_direct(std::string_view text, const Shape& shape, void* out) {
  // One per thread: the scalars it hands to readers keep their capacity.
  thread_local ShapeEvents events;
  events.start(shape, out);
  return json::read_events(text, events) && events.done();
}

}  // namespace halvenor::decode
