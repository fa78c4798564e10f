#pragma once
// Outer-puzzle drivers (docs/puzzles.md, "Puzzle descriptions"): one driver
// per layer kind (AssetType), held in the registry driver_lookup(), and the
// dispatch functions over it. A driver recognises its layer in a puzzle,
// describes it (PuzzleInfo), rebuilds it around another innermost puzzle and
// solves it around an innermost solution; the layer below is reached through
// the dispatch functions, by the description's "also".
//
// Descriptions come from outside (RPC, offers): a stack deeper than
// kMaxInfoDepth layers is refused (ValueError) rather than walked. Every
// program run on their behalf (the token ring's inner puzzles) is capped at
// the block cost limit. Drivers are pure functions; thread-safe.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morv/types/program.hpp"
#include "morv/util/sized_bytes.hpp"
#include "morv/wallet/puzzles/puzzle_info.hpp"
#include "morv/wallet/puzzles/puzzle_records.hpp"

namespace morv::puzzles {

// Layer kinds, in registry order, by their "type" texts.
enum class AssetType { TUXA, SINGLETON, METADATA, OWNERSHIP, ROYALTY_TRANSFER_PROGRAM };

std::string_view asset_type_text(AssetType type);
// ValueError "'{text}' is not a valid AssetType" for any other text.
AssetType asset_type_from_text(std::string_view text);

class DriverProtocol {
 public:
  virtual ~DriverProtocol() = default;
  // The description of the stack from this layer down; none when the puzzle
  // is not this layer.
  virtual std::optional<PuzzleInfo> match(const wallet::UncurriedPuzzle& puzzle) const = 0;
  // The innermost puzzle below this layer and the lower layers the
  // description names.
  virtual std::optional<Program> get_inner_puzzle(const PuzzleInfo& info,
                                                  const wallet::UncurriedPuzzle& puzzle_reveal) const = 0;
  virtual std::optional<Program> get_inner_solution(const PuzzleInfo& info, const Program& solution) const = 0;
  virtual std::optional<bytes32> asset_id(const PuzzleInfo& info) const = 0;
  // The full stack around the innermost puzzle.
  virtual Program construct(const PuzzleInfo& info, const Program& inner_puzzle) const = 0;
  // The full solution of the stack.
  virtual Program solve(const PuzzleInfo& info, const Solver& solver, const Program& inner_puzzle,
                        const Program& inner_solution) const = 0;
};

// The token layer (TUXA_MOD): "tail" is the asset id.
class TUXAOuterPuzzle final : public DriverProtocol {
 public:
  std::optional<PuzzleInfo> match(const wallet::UncurriedPuzzle& puzzle) const override;
  std::optional<Program> get_inner_puzzle(const PuzzleInfo& info,
                                          const wallet::UncurriedPuzzle& puzzle_reveal) const override;
  std::optional<Program> get_inner_solution(const PuzzleInfo& info, const Program& solution) const override;
  std::optional<bytes32> asset_id(const PuzzleInfo& info) const override;
  Program construct(const PuzzleInfo& info, const Program& inner_puzzle) const override;
  // The target coin's solution in the ring of "coin" and the solver's
  // siblings ("siblings", "sibling_spends", "sibling_puzzles",
  // "sibling_solutions"), sorted by their 72-byte coins.
  Program solve(const PuzzleInfo& info, const Solver& solver, const Program& inner_puzzle,
                const Program& inner_solution) const override;
};

// The version-1.1 singleton top layer: "launcher_id", "launcher_ph".
class SingletonOuterPuzzle final : public DriverProtocol {
 public:
  std::optional<PuzzleInfo> match(const wallet::UncurriedPuzzle& puzzle) const override;
  std::optional<Program> get_inner_puzzle(const PuzzleInfo& info,
                                          const wallet::UncurriedPuzzle& puzzle_reveal) const override;
  std::optional<Program> get_inner_solution(const PuzzleInfo& info, const Program& solution) const override;
  std::optional<bytes32> asset_id(const PuzzleInfo& info) const override;
  Program construct(const PuzzleInfo& info, const Program& inner_puzzle) const override;
  Program solve(const PuzzleInfo& info, const Solver& solver, const Program& inner_puzzle,
                const Program& inner_solution) const override;
};

// The NFT state layer: "metadata" (the program), "updater_hash". Solved as
// (inner_solution amount).
class MetadataOuterPuzzle final : public DriverProtocol {
 public:
  std::optional<PuzzleInfo> match(const wallet::UncurriedPuzzle& puzzle) const override;
  std::optional<Program> get_inner_puzzle(const PuzzleInfo& info,
                                          const wallet::UncurriedPuzzle& puzzle_reveal) const override;
  std::optional<Program> get_inner_solution(const PuzzleInfo& info, const Program& solution) const override;
  std::optional<bytes32> asset_id(const PuzzleInfo& info) const override;
  Program construct(const PuzzleInfo& info, const Program& inner_puzzle) const override;
  Program solve(const PuzzleInfo& info, const Solver& solver, const Program& inner_puzzle,
                const Program& inner_solution) const override;
};

// The NFT ownership layer: "owner" ("()" or the DID), "transfer_program"
// (a nested description when a driver knows it, else the program's text).
// Solved as (inner_solution).
class OwnershipOuterPuzzle final : public DriverProtocol {
 public:
  std::optional<PuzzleInfo> match(const wallet::UncurriedPuzzle& puzzle) const override;
  std::optional<Program> get_inner_puzzle(const PuzzleInfo& info,
                                          const wallet::UncurriedPuzzle& puzzle_reveal) const override;
  std::optional<Program> get_inner_solution(const PuzzleInfo& info, const Program& solution) const override;
  std::optional<bytes32> asset_id(const PuzzleInfo& info) const override;
  Program construct(const PuzzleInfo& info, const Program& inner_puzzle) const override;
  Program solve(const PuzzleInfo& info, const Solver& solver, const Program& inner_puzzle,
                const Program& inner_solution) const override;
};

// The royalty transfer program: "launcher_id", "royalty_address",
// "royalty_percentage" (decimal hundredths of a percent). A leaf: nothing
// below it, no inner puzzle or solution, solved as ().
class TransferProgramPuzzle final : public DriverProtocol {
 public:
  std::optional<PuzzleInfo> match(const wallet::UncurriedPuzzle& puzzle) const override;
  std::optional<Program> get_inner_puzzle(const PuzzleInfo& info,
                                          const wallet::UncurriedPuzzle& puzzle_reveal) const override;
  std::optional<Program> get_inner_solution(const PuzzleInfo& info, const Program& solution) const override;
  std::optional<bytes32> asset_id(const PuzzleInfo& info) const override;
  Program construct(const PuzzleInfo& info, const Program& inner_puzzle) const override;
  Program solve(const PuzzleInfo& info, const Solver& solver, const Program& inner_puzzle,
                const Program& inner_solution) const override;
};

// The registry, in AssetType order.
const std::vector<std::pair<AssetType, std::unique_ptr<DriverProtocol>>>& driver_lookup();
// The driver of a "type" text: ValueError for a text outside AssetType or a
// kind without a driver.
const DriverProtocol& driver_for(std::string_view type);

// The first description a driver gives, in registry order; none when no
// driver matches.
std::optional<PuzzleInfo> match_puzzle(const wallet::UncurriedPuzzle& puzzle);
// Dispatch by the description's "type".
Program construct_puzzle(const PuzzleInfo& info, const Program& inner_puzzle);
Program solve_puzzle(const PuzzleInfo& info, const Solver& solver, const Program& inner_puzzle,
                     const Program& inner_solution);
std::optional<Program> get_inner_puzzle(const PuzzleInfo& info, const wallet::UncurriedPuzzle& puzzle_reveal);
std::optional<Program> get_inner_solution(const PuzzleInfo& info, const Program& solution);
std::optional<bytes32> create_asset_id(const PuzzleInfo& info);

}  // namespace morv::puzzles
