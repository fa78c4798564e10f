// FullNodeAPI: compact proofs of time from bluebox timelords and from other
// full nodes. A message already being handled is dropped (by the hash of its
// bytes), and the work is bounded by the node's compact-proof semaphore.

#include <functional>
#include <string>
#include <unordered_set>

#include "morv/full_node/full_node_api.hpp"
#include "morv/server/ws_connection.hpp"

namespace morv {

namespace {

// Marks a compact-proof message as being handled while it lives.
class HandlingMark {
 public:
  // The constructor only stores the reference and the hash. The caller must already have inserted
  // the hash, and the set must outlive the mark.
  HandlingMark(std::unordered_set<bytes32>& marks, const bytes32& name) : marks_(marks), name_(name) {}
  // A second copy would erase the hash while the first mark still stands for running work.
  HandlingMark(const HandlingMark&) = delete;
  HandlingMark& operator=(const HandlingMark&) = delete;
  ~HandlingMark() { marks_.erase(name_); }

 private:
  std::unordered_set<bytes32>& marks_;
  bytes32 name_;
};

}  // namespace

// Parameters are taken by value because they must survive in the coroutine frame across
// suspensions; `work` also owns the message it will hand on.
async::Task<void> FullNodeAPI::compact_work(bytes32 name, std::string kind, std::function<async::Task<void>()> work) {
  if (!compact_vdf_requests_.insert(name).second) {
    node_->log().debug("Ignoring {}: {}, already requested", kind, name);
    co_return;
  }
  // Created only after the insert succeeded, so a dropped duplicate never erases the mark of the
  // message still in progress. From here each exit, an exception included, clears the hash.
  const HandlingMark mark(compact_vdf_requests_, name);
  LimitedSemaphore::Held slot;
  bool full = false;
  try {
    // The slot is assigned to a variable outside the try block so that it stays held until `work`
    // has finished.
    slot = co_await node_->compact_vdf_sem().acquire();
  } catch (const LimitedSemaphoreFullError&) {
    full = true;
  }
  if (full) {
    node_->log().debug("Ignoring {}, limited semaphore full", kind);
    co_return;
  }
  co_await work();
}

FullNodeAPI::Reply FullNodeAPI::respond_compact_proof_of_time(RespondCompactProofOfTime request, Connection,
                                                              Bytes bytes) {
  if (node_->sync_store().get_sync_mode()) co_return std::nullopt;
  // Moving the request out makes this callable good for one run, which is how compact_work uses
  // it.
  std::function<async::Task<void>()> work = [this, request = std::move(request)]() mutable {
    return node_->add_compact_proof_of_time(std::move(request));
  };
  co_await compact_work(std_hash(ByteSpan(bytes.data(), bytes.size())), "CompactProofOfTime", std::move(work));
  co_return std::nullopt;
}

FullNodeAPI::Reply FullNodeAPI::new_compact_vdf(NewCompactVDF request, Connection peer, Bytes bytes) {
  if (node_->sync_store().get_sync_mode()) co_return std::nullopt;
  std::function<async::Task<void>()> work = [this, request = std::move(request), peer = std::move(peer)]() mutable {
    return node_->new_compact_vdf(std::move(request), std::move(peer));
  };
  // Hashing the raw bytes means the same announcement from two peers counts as one while the first
  // is in progress.
  co_await compact_work(std_hash(ByteSpan(bytes.data(), bytes.size())), "NewCompactVDF", std::move(work));
  co_return std::nullopt;
}

FullNodeAPI::Reply FullNodeAPI::request_compact_vdf(RequestCompactVDF request, Connection peer) {
  if (node_->sync_store().get_sync_mode()) co_return std::nullopt;
  const std::optional<RespondCompactVDF> answer = co_await node_->request_compact_vdf(std::move(request), std::move(peer));
  // With no answer to give, the peer gets no reply at all.
  if (!answer) co_return std::nullopt;
  co_return make_msg(ProtocolMessageTypes::respond_compact_vdf, *answer);
}

FullNodeAPI::Reply FullNodeAPI::respond_compact_vdf(RespondCompactVDF request, Connection peer) {
  if (node_->sync_store().get_sync_mode()) co_return std::nullopt;
  co_await node_->add_compact_vdf(std::move(request), std::move(peer));
  co_return std::nullopt;
}

}  // namespace morv
