/*
 * Builds outlines from shared, read-only nodes and renders them as indented text. Item turns each
 * accepted value into a node pointer, Tree keeps those pointers in order, and rendering recurses
 * with each Tree passing level + 1 to its nodes, so no node stores its own depth. Copying a Tree
 * copies the pointers alone, which keeps the building operations cheap in text and leaves their
 * inputs unchanged.
 */
#include "util/outline/outline.h"

namespace rigkit::util::outline {
namespace {

constexpr std::string_view kBullets[] = {"·", "-", "+", "*"};
constexpr std::string_view kIndent = "  ";

}  // namespace

std::string String::render(int level) const {
  if (text_.empty()) return "";
  std::string out;
  for (int i = 0; i < level; ++i) out += kIndent;
  // Level 0 gets neither indentation nor bullet. Level 1 takes index 0, and level 5 wraps round to
  // it: (5 - 1) % 4 = 0.
  if (level >= 1) {
    out += kBullets[(level - 1) % 4];
    out += ' ';
  }
  out += text_;
  return out;
}

Item::Item(const char* text) : node_(std::make_shared<String>(text)) {}
Item::Item(std::string text) : node_(std::make_shared<String>(std::move(text))) {}
Item::Item(std::string_view text) : node_(std::make_shared<String>(std::string(text))) {}
Item::Item(String s) : node_(std::make_shared<String>(std::move(s))) {}
Item::Item(Tree t) : node_(std::make_shared<Tree>(std::move(t))) {}
Item::Item(const std::vector<std::string>& list) : node_(std::make_shared<Tree>(OutlineStrings(list))) {}
Item::Item(const std::vector<Item>& list) : node_(std::make_shared<Tree>(list)) {}

Tree::Tree(std::vector<Item> items) {
  nodes_.reserve(items.size());
  for (auto& i : items) {
    // Null nodes are dropped here and in Add, so render can dereference every pointer it finds.
    if (i.Node()) nodes_.push_back(i.Node());
  }
}

Tree Tree::Add(Item item) const {
  Tree out = *this;
  if (item.Node()) out.nodes_.push_back(item.Node());
  return out;
}

Tree Tree::AddOpt(bool cond, Item item) const { return cond ? Add(std::move(item)) : *this; }

std::string Tree::render(int level) const {
  std::string out;
  bool first = true;
  for (const auto& n : nodes_) {
    // The skip comes before the separator, otherwise an empty nested tree would leave a blank
    // line. An empty String is not skipped and does give one.
    if (auto* t = dynamic_cast<const Tree*>(n.get()); t != nullptr && t->empty()) continue;
    if (!first) out += '\n';
    first = false;
    out += n->render(level + 1);
  }
  return out;
}

Tree OutlineStrings(const std::vector<std::string>& texts) {
  std::vector<Item> items;
  items.reserve(texts.size());
  for (const auto& t : texts) items.emplace_back(t);
  return Tree(std::move(items));
}

Tree ConcatTrees(const Tree& first, const std::vector<Tree>& rest) {
  Tree out = first;
  for (const auto& t : rest) {
    // Item(n) wraps the existing pointer, so the node is shared and stays at the top level.
    for (const auto& n : t.Nodes()) out = out.Add(Item(n));
  }
  return out;
}

}  // namespace rigkit::util::outline
