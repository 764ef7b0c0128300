// Reading a message straight from the parser's events into its record, by shapes made from the
// same field tables that the tree reading decodes from:
//
//   constexpr Shape kArticleShape = record_shape(kArticle, /*array_form=*/true);
//   constexpr Shape kArticlesShape = list_shape<NewsContextArticle>(kArticleShape);
//   ... required<&NewsContext::articles, read_articles>("articles", &kArticlesShape) ...
//   if (!read_direct(text, kContextShape, &context)) { /* decode the tree way, for the error */ }
//
// The direct reading only succeeds: it takes a text exactly when the tree reading would, and
// reads it exactly as the tree reading does; on any fault, and on the few valid forms it leaves
// to the tree, it gives up without an error text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "halvenor_types/decode.hpp"

namespace halvenor::decode {

// How the direct reading takes one JSON value into an object `out`.
struct Shape {
  enum class Kind : std::uint8_t {
    Record,    // an object of named fields; with array_form also the array of them in order
    List,      // an array of `element` values, appended to a std::vector
    Internal,  // an object whose first member, `tag`, names the alternative; the rest are its
               // fields (a second `tag` is a duplicate)
    Adjacent,  // {tag: name, content: payload}, other members skipped, or [name, payload]
  };
  // Where part p of a flattened record lives in the record.
  using Locate = void* (*)(void* out);
  // Appends a default element to the list `out`; returns it.
  using Append = void* (*)(void* out);
  // Makes alternative i the value of `out` and gives in *payload the object its payload shape
  // reads into; false where the reading does not take that alternative.
  using Emplace = bool (*)(void* out, std::size_t alternative, void** payload);
  static constexpr std::size_t kMaxParts = 4;

  Kind kind = Kind::Record;
  // Record
  const FieldNames* names = nullptr;
  const FieldEntry* fields = nullptr;
  SeenSet required = 0;
  bool array_form = false;
  const Locate* parts = nullptr;  // none: the one part is the record itself
  std::size_t part_count = 1;
  // List
  const Shape* element = nullptr;
  Append append = nullptr;
  // Internal, Adjacent
  std::string_view tag;
  std::string_view content;
  const FieldNames* alternatives = nullptr;
  const Shape* const* payloads = nullptr;  // per alternative; nullptr: a unit (null or absent)
  Emplace emplace = nullptr;
};

// The object form of a record (and its array form when `array_form`).
template <class... F>
constexpr Shape record_shape(const Fields<F...>& fields, bool array_form = false) noexcept {
  Shape s;
  s.kind = Shape::Kind::Record;
  s.names = &fields.names();
  s.fields = fields.entries().data();
  s.required = fields.required;
  s.array_form = array_form;
  return s;
}

// A JSON array of `element` values into a std::vector<E>.
template <class E>
constexpr Shape list_shape(const Shape& element) noexcept {
  Shape s;
  s.kind = Shape::Kind::List;
  s.element = &element;
  s.append = [](void* out) -> void* { return &static_cast<std::vector<E>*>(out)->emplace_back(); };
  return s;
}

// A tagged variant: `alternatives` are the tag's spellings, `payloads` the shapes of their
// contents, `emplace` puts the chosen one in place.
constexpr Shape tagged_shape(Shape::Kind kind, std::string_view tag, std::string_view content,
                             const FieldNames& alternatives, const Shape* const* payloads,
                             Shape::Emplace emplace) noexcept {
  Shape s;
  s.kind = kind;
  s.tag = tag;
  s.content = content;
  s.alternatives = &alternatives;
  s.payloads = payloads;
  s.emplace = emplace;
  return s;
}

// The fields of several records read as the members of one object, each record a part of the
// outer one (a record that nests the one it extends): `parts[p]` finds part p in the outer
// record, whose fields are those of the p-th table. Declare it constexpr; it is neither copied
// nor moved, since its name index refers to its own names.
template <std::size_t N, std::size_t Parts>
class FlatFields {
 public:
  static_assert(N <= 64 && Parts <= Shape::kMaxParts);
  static constexpr std::size_t size = N;

  template <class... Tables>
  constexpr explicit FlatFields(const std::array<Shape::Locate, Parts>& parts,
                                const Tables&... tables) noexcept
      : parts_(parts), index_(std::span<const std::string_view>{}) {
    static_assert(sizeof...(Tables) == Parts);
    std::size_t i = 0;
    std::uint8_t part = 0;
    (add(tables.names(), tables.entries(), tables.required, part++, i), ...);
    index_ = FieldNames{names_};
  }
  FlatFields(const FlatFields&) = delete;
  FlatFields& operator=(const FlatFields&) = delete;

  constexpr const FieldNames& names() const noexcept { return index_; }
  // Where the fields of part p start among names().
  constexpr std::size_t base(std::size_t p) const noexcept { return bases_[p]; }

  constexpr Shape shape() const noexcept {
    Shape s;
    s.kind = Shape::Kind::Record;
    s.names = &index_;
    s.fields = entries_.data();
    s.required = required_;
    s.parts = parts_.data();
    s.part_count = Parts;
    return s;
  }

 private:
  constexpr void add(const FieldNames& names, std::span<const FieldEntry> entries,
                     SeenSet required, std::uint8_t part, std::size_t& i) noexcept {
    bases_[part] = i;
    required_ |= required << i;
    for (std::size_t j = 0; j < entries.size(); ++j, ++i) {
      names_[i] = names[j];
      entries_[i] = entries[j];
      entries_[i].part = part;
    }
  }

  std::array<Shape::Locate, Parts> parts_;
  std::array<std::size_t, Parts> bases_{};
  std::array<std::string_view, N> names_{};
  std::array<FieldEntry, N> entries_{};
  SeenSet required_ = 0;
  FieldNames index_;
};

// Reads `text`, which must hold one JSON value, into `out` (default-constructed) as `shape`
// describes. False when the direct reading gave up, `out` then partly filled: the caller decodes
// the text the tree way, which gives the error.
bool read_direct(std::string_view text, const Shape& shape, void* out);

}  // namespace halvenor::decode
