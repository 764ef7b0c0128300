// The direct reading of a record made from its field table, against the tree reading of the same
// table: fields twice, out of order, unknown at any depth, of the wrong kind, nested records in
// both forms, and a record whose fields are spread over parts.
#include "halvenor_types/decode_events.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace halvenor::decode {
namespace {

// The direct and the tree reading are compared through this defaulted equality, so a member added
// here takes part in the comparison without further code.
struct Item {
  std::string name;
  std::optional<std::int64_t> count;
  friend bool operator==(const Item&, const Item&) = default;
};

// The order of the entries is also the order of the array form: ["n",2] fills name from the first
// element and count from the second.
constexpr Fields kItem{
    required<&Item::name, read_string>("name"),
    optional<&Item::count, read_i64>("count"),
};

// Tree side of an item. An array is matched to the fields by position and an object by member
// name; a value of some other kind, null included, becomes the type fault held in the last branch.
Result<Item> read_item(const json::Value& v) {
  Item out;
  Status s = v.is_array() ? read_elements(v.items, kItem, "struct Item with 2 elements",
                                          "fewer elements in array", out)
             : v.is_object() ? read_members(v, kItem, out)
                             : Status{invalid_type(v, "struct Item")};
  if (!s) return tl::unexpected(std::move(s.error()));
  return out;
}

// Stops at the first faulty item and returns its error, so the items read before it are dropped
// with the local vector.
Result<std::vector<Item>> read_items(const json::Value& v) {
  if (!v.is_array()) return invalid_type(v, "a sequence");
  std::vector<Item> out;
  for (const json::Value& item : v.items) {
    auto r = read_item(item);
    if (!r) return tl::unexpected(std::move(r.error()));
    out.push_back(std::move(*r));
  }
  return out;
}

// With array_form set, the direct reading takes ["n",2] as well as {"name":"n","count":2},
// matching the two branches of read_item.
constexpr Shape kItemShape = record_shape(kItem, /*array_form=*/true);
constexpr Shape kItemsShape = list_shape<Item>(kItemShape);

// Between them the fields cover the three presences (required, defaulted, optional) as well as a
// list of strings and a list of nested records.
struct Sample {
  std::uint32_t id{};
  std::string label;
  std::vector<std::string> tags;
  std::optional<double> ratio;
  std::vector<Item> items;
  bool flag = false;
  friend bool operator==(const Sample&, const Sample&) = default;
};

// The items entry carries both ways of reading the list: read_items for the tree and kItemsShape
// for the events. The two must accept the same forms, or the readings stop agreeing.
constexpr Fields kSample{
    required<&Sample::id, read_u32>("id"),
    required<&Sample::label, read_string>("label"),
    defaulted<&Sample::tags, read_string_list>("tags"),
    optional<&Sample::ratio, read_f64>("ratio"),
    required<&Sample::items, read_items>("items", &kItemsShape),
    defaulted<&Sample::flag, read_bool>("flag"),
};
// No array form is asked for here, which is why the case that writes the whole record as
// [1,"a",[],null,[],true] is expected to be refused.
constexpr Shape kSampleShape = record_shape(kSample);

// Folds syntax errors, a root that is no object and field faults into nullopt, since the caller
// only needs to know whether the text was taken. The kind check comes first because "5" and arrays
// are valid JSON and parse without error.
std::optional<Sample> tree_sample(const std::string& text) {
  auto v = json::parse(text);
  if (!v || !v->is_object()) return std::nullopt;
  Sample out;
  if (!read_members(*v, kSample, out)) return std::nullopt;
  return out;
}

// Each text is read both ways and checked three times: the direct verdict against the table's
// flag, a tree refusal against a direct refusal, and, when both take the text, the two records
// against each other. The cases run in order on one thread, so a reading that kept state from a
// refused text would show up in the cases that follow.
TEST(DirectReading, RecordsAgreeWithTheTreeReading) {
  const std::string full =
      R"({"id":7,"label":"a","tags":["x","y"],"ratio":0.5,"items":[{"name":"n","count":2}],"flag":true})";
  const struct {
    const char* name;
    // A std::string rather than a literal pointer, because the trailing-characters case is put
    // together at run time from full.
    std::string text;
    bool direct;  // the direct reading takes it
  } cases[] = {
      // Faults first: each must leave nothing behind for the readings after it.
      {"a field twice", R"({"id":1,"label":"a","items":[],"id":2})", false},
      {"a field twice, the second out of order", R"({"label":"a","id":1,"items":[],"label":"b"})",
       false},
      {"a required field missing", R"({"id":1,"items":[]})", false},
      {"an item's field twice", R"({"id":1,"label":"a","items":[{"name":"a","name":"b"}]})", false},
      {"an item's required field missing", R"({"id":1,"label":"a","items":[{"count":2}]})", false},
      {"an item in array form too short", R"({"id":1,"label":"a","items":[["n"]]})", false},
      {"an item in array form too long", R"({"id":1,"label":"a","items":[["n",1,2]]})", false},
      {"a string for a u32", R"({"id":"1","label":"a","items":[]})", false},
      {"a fraction for a u32", R"({"id":1.5,"label":"a","items":[]})", false},
      {"a negative u32", R"({"id":-1,"label":"a","items":[]})", false},
      {"a number for a string", R"({"id":1,"label":1,"items":[]})", false},
      {"null for a required string", R"({"id":1,"label":null,"items":[]})", false},
      {"a string for a list", R"({"id":1,"label":"a","tags":"x","items":[]})", false},
      {"null for a defaulted list", R"({"id":1,"label":"a","tags":null,"items":[]})", false},
      {"a number in a list", R"({"id":1,"label":"a","tags":[1],"items":[]})", false},
      {"a list in a list", R"({"id":1,"label":"a","tags":[["x"]],"items":[]})", false},
      {"a string for a double", R"({"id":1,"label":"a","ratio":"x","items":[]})", false},
      {"an object for a list of records", R"({"id":1,"label":"a","items":{}})", false},
      {"a number for a record", R"({"id":1,"label":"a","items":[1]})", false},
      {"null for a record", R"({"id":1,"label":"a","items":[null]})", false},
      {"null for a defaulted boolean", R"({"id":1,"label":"a","items":[],"flag":null})", false},
      {"a number for a boolean", R"({"id":1,"label":"a","items":[],"flag":1})", false},
      {"the array form of a record that has none", R"([1,"a",[],null,[],true])", false},
      {"a scalar document", "5", false},
      {"trailing characters", full + "x", false},
      // Taken.
      {"in order", full, true},
      {"out of order",
       R"({"flag":true,"items":[{"count":2,"name":"n"}],"ratio":0.5,"tags":["x","y"],"label":"a","id":7})",
       true},
      {"unknown members at every depth",
       R"({"u":{"id":[1,{"label":null}]},"id":7,"label":"a","v":[[{}],"x"],"tags":["x","y"],)"
       R"("ratio":0.5,"items":[{"w":{"name":1},"name":"n","count":2}],"flag":true,"z":null})",
       true},
      {"defaulted and optional fields absent", R"({"id":7,"label":"a","items":[]})", true},
      {"optional null", R"({"id":7,"label":"a","ratio":null,"items":[]})", true},
      {"items in both forms", R"({"id":7,"label":"a","items":[["n",2],{"name":"m"},["o",null]]})",
       true},
      {"lists of other lengths than before",
       R"({"id":7,"label":"a","tags":["p","q","r","s","t","u","v","w","x","y"],"items":[]})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh record for each case, so values from an earlier text can't hide a field that this
    // reading failed to fill.
    Sample direct;
    const bool taken = read_direct(c.text, kSampleShape, &direct);
    EXPECT_EQ(taken, c.direct);
    const auto tree = tree_sample(c.text);
    // Without a tree record there is nothing to compare with; all that is left to check is that
    // the direct reading refused the text too.
    if (!tree) {
      EXPECT_FALSE(taken);
      continue;
    }
    if (taken) {
      EXPECT_TRUE(direct == *tree);
    }
  }
}

// Fields of two records read as the members of one object, the inner record a member of the
// outer one.
struct Inner {
  std::int32_t a{};
  std::optional<std::string> b;
};
struct Outer {
  Inner inner;
  bool c = false;
};

// Holds just the field that belongs to Outer itself; the fields of inner come from kInner, so
// neither table knows of the other.
constexpr Fields kOuterOwn{required<&Outer::c, read_bool>("c")};
constexpr Fields kInner{
    required<&Inner::a, read_i32>("a"),
    optional<&Inner::b, read_string>("b"),
};
// Three fields over two parts. Each function turns the pointer to the Outer into the pointer to
// one part, and its place must match that of the part's table: the identity goes with kOuterOwn,
// the address of inner with kInner. Swapped, the fields would be written through a pointer to the
// wrong type.
constexpr FlatFields<3, 2> kFlat{
    {[](void* out) -> void* { return out; },
     [](void* out) -> void* { return &static_cast<Outer*>(out)->inner; }},
    kOuterOwn, kInner};
constexpr Shape kFlatShape = kFlat.shape();

TEST(DirectReading, FlattenedRecordTakesEachPartsFields) {
  // Fields are numbered through the parts in turn: c is 0, a is 1 and b is 2. The second part
  // therefore starts at 1, and looking up "b" gives 2.
  static_assert(kFlat.base(1) == 1 && kFlat.names().find("b") == 2);
  const struct {
    const char* name;
    const char* text;
    bool direct;
    std::int32_t a;
    // nullptr stands for an absent member, which must leave the optional empty.
    const char* b;
    bool c;
  } cases[] = {
      {"the parts interleaved", R"({"a":3,"c":true,"x":1,"b":"s"})", true, 3, "s", true},
      {"the outer part first", R"({"c":false,"a":-4})", true, -4, nullptr, false},
      {"an inner field missing", R"({"c":true,"b":"s"})", false, 0, nullptr, false},
      {"the outer field missing", R"({"a":3})", false, 0, nullptr, false},
      {"an inner field twice", R"({"a":3,"c":true,"a":4})", false, 0, nullptr, false},
      {"an inner field of the wrong kind", R"({"a":"3","c":true})", false, 0, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outer out;
    ASSERT_EQ(read_direct(c.text, kFlatShape, &out), c.direct);
    // For a refused text the a, b and c of the table are mere fillers, so the record isn't looked
    // at.
    if (!c.direct) continue;
    EXPECT_EQ(out.inner.a, c.a);
    EXPECT_EQ(out.inner.b.has_value(), c.b != nullptr);
    if (c.b != nullptr) {
      EXPECT_EQ(*out.inner.b, c.b);
    }
    EXPECT_EQ(out.c, c.c);
  }
}

}  // namespace
}  // namespace halvenor::decode
