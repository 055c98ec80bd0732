// The HCL reader, both forms of it. The flat reader (ParseFlat) and the
// tree reader (Parse) accept and refuse the same texts, with the same
// message and position; a record decodes from either to the same values,
// by the tree's Decode, by its consuming Decode and by DecodeFlat; and a
// document or record that reads writes back to a text that reads to the
// same document or record.

#include <cstddef>
#include <cstdint>
#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "util/hcl/flat_decode.h"
#include "util/hcl/format.h"
#include "util/hcl/mapping.h"

namespace {

using rigkit::fuzz::Check;
namespace hcl = rigkit::util::hcl;

struct Inner {
  std::string name;
  int32_t port = 0;
  std::optional<bool> flag;
  template <class C, class Self>
  static void HclMap(C& c, Self& r) {
    c.Attr("name", r.name);
    c.Attr("port", r.port, hcl::Omit::kIfEmpty);
    c.Attr("flag", r.flag);
  }
  bool operator==(const Inner&) const = default;
};

// One field of every kind the codecs know, under short keys the fuzzer
// finds quickly (the dictionary has them too).
struct Record {
  std::string s;
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  uint8_t small = 0;
  double d = 0;
  std::vector<std::string> list;
  std::vector<std::vector<int64_t>> nested;
  std::map<std::string, std::string> object;
  std::optional<std::string> maybe;
  std::optional<Inner> one;
  std::vector<Inner> many;
  template <class C, class Self>
  static void HclMap(C& c, Self& r) {
    c.Attr("s", r.s);
    c.Attr("b", r.b);
    c.Attr("i", r.i);
    c.Attr("u", r.u);
    c.Attr("small", r.small);
    c.Attr("d", r.d);
    c.Attr("list", r.list);
    c.Attr("nested", r.nested);
    c.Attr("object", r.object);
    c.Attr("maybe", r.maybe);
    c.Block("one", r.one);
    c.Blocks("many", r.many);
  }
  bool operator==(const Record& o) const {
    // NaN has no HCL form, so a decoded double is never NaN; compare bits
    // of zero's sign as well, which "-0" keeps.
    return s == o.s && b == o.b && i == o.i && u == o.u && small == o.small && d == o.d &&
           std::signbit(d) == std::signbit(o.d) && list == o.list && nested == o.nested && object == o.object &&
           maybe == o.maybe && one == o.one && many == o.many;
  }
};

std::string PosText(const rigkit::Error& e) {
  const auto* syntax = e.As<hcl::SyntaxError>();
  return syntax == nullptr ? std::string("no position")
                           : std::to_string(syntax->pos.line) + ":" + std::to_string(syntax->pos.column);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = rigkit::fuzz::AsText(data, size);
  auto tree = hcl::Parse(text);
  auto flat = hcl::ParseFlat(text);
  Check(tree.has_value() == flat.has_value(), "the flat and tree readers disagree on whether the text reads");
  if (!tree) {
    Check(tree.error().What() == flat.error().What() && PosText(tree.error()) == PosText(flat.error()),
          "the flat and tree readers refuse with different messages",
          tree.error().What() + "\n" + flat.error().What());
    return 0;
  }

  // The document writes back and reads again to itself.
  auto formatted = hcl::Format(*tree);
  if (formatted) {
    auto reread = hcl::Parse(*formatted);
    Check(reread.has_value(), "a formatted document does not parse", *formatted);
    Check(*reread == *tree, "a formatted document reads back different", *formatted);
  }

  // The three decoders agree.
  Record from_tree;
  Record from_flat;
  Record consumed;
  auto tree_st = hcl::Decode(*tree, from_tree);
  const bool flat_ok = hcl::DecodeFlat(*flat, from_flat);
  hcl::Body copy = *tree;
  auto consume_st = hcl::Decode(std::move(copy), consumed);
  Check(tree_st.has_value() == consume_st.has_value(), "the consuming decoder disagrees");
  Check(tree_st.has_value() || !flat_ok, "the flat decoder took a record the tree decoder refuses");
  if (!tree_st) {
    Check(tree_st.error().What() == consume_st.error().What(), "the decoders refuse with different messages");
    return 0;
  }
  Check(consumed == from_tree, "the consuming decoder reads another record");
  if (flat_ok) Check(from_flat == from_tree, "the flat decoder reads another record");

  // The record writes back and reads again to itself.
  std::string out;
  if (auto st = hcl::AppendEncoded(out, from_tree); st) {
    auto body = hcl::Parse(out);
    Check(body.has_value(), "an encoded record does not parse", out);
    Record back;
    Check(hcl::Decode(*body, back).has_value(), "an encoded record does not decode", out);
    Check(back == from_tree, "an encoded record reads back different", out);
    auto via_body = hcl::Format(hcl::Encode(from_tree));
    Check(via_body.has_value() && *via_body == out, "Encode and AppendEncoded write different texts", out);
  }
  return 0;
}
