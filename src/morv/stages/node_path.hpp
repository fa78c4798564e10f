#pragma once
// Paths into an environment, as the VM reads them from atoms: the atom's
// bytes are an unsigned big-endian number whose bits, lowest first, say
// first (0) or rest (1); the highest set bit ends the path. So TOP (1) is the
// whole environment, LEFT (2) its first, RIGHT (3) its rest.
//
// A value type; thread-safe as any value.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace morv::stages {

class NodePath {
 public:
  static NodePath top() { return NodePath(); }
  static NodePath left() { return NodePath({false}); }
  static NodePath right() { return NodePath({true}); }
  // The path an atom names; none for a value of 0 (nil, `00`, ...), which
  // evaluates to nil rather than into the environment.
  static std::optional<NodePath> from_atom(std::span<const std::uint8_t> atom);

  // This path followed by `inner`, taken inside the node this path names.
  NodePath operator+(const NodePath& inner) const;
  NodePath first() const { return *this + left(); }
  NodePath rest() const { return *this + right(); }

  // The steps from the root, first to last (false: first, true: rest).
  const std::vector<bool>& steps() const { return steps_; }
  bool is_top() const { return steps_.empty(); }

  // The path as an atom: shortest unsigned bytes (the VM reads path atoms
  // unsigned, so 128 is `80`).
  std::vector<std::uint8_t> as_short_path() const;
  // The path as a shortest signed integer atom (128 is `00 80`).
  std::vector<std::uint8_t> as_path() const;

  friend bool operator==(const NodePath&, const NodePath&) = default;

 private:
  NodePath() = default;
  explicit NodePath(std::vector<bool> steps) : steps_(std::move(steps)) {}
  std::vector<bool> steps_;
};

}  // namespace morv::stages
