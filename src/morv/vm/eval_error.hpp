#pragma once
// The one failure of the puzzle VM: a run, a parse or a walk that cannot go
// on. It carries a message and the offending value (a handle into the
// Allocator of the failed call; nil when there is none).

#include <stdexcept>
#include <string>

#include "morv/vm/node.hpp"

namespace morv::vm {

class EvalError : public std::runtime_error {
 public:
  EvalError(const std::string& message, NodePtr node) : std::runtime_error(message), node_(node) {}
  explicit EvalError(const std::string& message) : EvalError(message, kNil) {}
  NodePtr node() const { return node_; }

 private:
  NodePtr node_;
};

}  // namespace morv::vm
