#pragma once
// One condition of a puzzle's output: its opcode and its atom arguments.

#include <vector>

#include "morv/types/condition_opcode.hpp"
#include "morv/util/streamable.hpp"

namespace morv {

struct ConditionWithArgs {
  ConditionOpcode opcode = ConditionOpcode::REMARK;
  std::vector<Bytes> vars;
  MORV_STREAMABLE(ConditionWithArgs, opcode, vars)
};

}  // namespace morv

namespace morv {
MORV_STREAMABLE_EXTERN(ConditionWithArgs)
}  // namespace morv
