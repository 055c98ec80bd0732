// Nested bullet lists for plans, host lists and messages.
//
// A Tree's own nodes stand flush left; each level of nesting adds two
// spaces and a bullet, taken in turn from "·", "-", "+", "*":
//
//   Outline("a", Outline("b", Outline("c")), "d").Render()
//   a
//     · b
//       - c
//   d
//
// Trees are values: the building operations return a new tree and leave
// their inputs as they were.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rigkit::util::outline {

class Renderable {
 public:
  virtual ~Renderable() = default;
  // The node's text at a nesting level (-1 for the tree given to Render).
  virtual std::string render(int level) const = 0;
};

// A text leaf.
class String final : public Renderable {
 public:
  explicit String(std::string text) : text_(std::move(text)) {}
  const std::string& Text() const { return text_; }
  // The empty text stays empty at every level; otherwise the indentation,
  // the level's bullet and the text. Only the first line is indented.
  std::string render(int level) const override;

 private:
  std::string text_;
};

class Tree;

// A value that becomes one node of a tree: a text becomes a String, a list
// becomes a nested Tree, a Renderable stays as it is. Other kinds of value
// are refused by the compiler.
class Item {
 public:
  Item(const char* text);         // NOLINT: implicit on purpose
  Item(std::string text);         // NOLINT
  Item(std::string_view text);    // NOLINT
  Item(String s);                 // NOLINT
  Item(Tree t);                   // NOLINT
  Item(const std::vector<std::string>& list);  // NOLINT
  Item(const std::vector<Item>& list);         // NOLINT
  Item(std::shared_ptr<const Renderable> node) : node_(std::move(node)) {}  // NOLINT

  const std::shared_ptr<const Renderable>& Node() const { return node_; }

 private:
  std::shared_ptr<const Renderable> node_;
};

class Tree final : public Renderable {
 public:
  Tree() = default;
  explicit Tree(std::vector<Item> items);

  // The tree with the value appended as a node.
  Tree Add(Item item) const;
  // Add when `cond` holds, else the tree unchanged.
  Tree AddOpt(bool cond, Item item) const;

  // The whole outline: render(-1), no line end after the last line.
  std::string Render() const { return render(-1); }
  // Each node at level + 1, nested trees without nodes skipped, joined by
  // "\n"; a tree without nodes renders as the empty text.
  std::string render(int level) const override;

  bool empty() const { return nodes_.empty(); }
  std::size_t Size() const { return nodes_.size(); }
  const std::vector<std::shared_ptr<const Renderable>>& Nodes() const { return nodes_; }

 private:
  std::vector<std::shared_ptr<const Renderable>> nodes_;
};

// A tree of the given values as nodes, in order.
template <class... Items>
Tree Outline(Items&&... items) {
  return Tree(std::vector<Item>{Item(std::forward<Items>(items))...});
}

// A tree with one String node per text (empty texts included).
Tree OutlineStrings(const std::vector<std::string>& texts);

// The nodes of `first` followed by those of each further tree, all at one
// level (not nested).
Tree ConcatTrees(const Tree& first, const std::vector<Tree>& rest);

template <class... Trees>
Tree ConcatTrees(const Tree& first, const Trees&... rest) {
  return ConcatTrees(first, std::vector<Tree>{rest...});
}

}  // namespace rigkit::util::outline
