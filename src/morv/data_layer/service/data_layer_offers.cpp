// Offers over stores: the data layer changes its own stores as pending
// roots, proves the offered pairs against them and tells the wallet, in a
// solver object, which new roots to publish and which pairs of the other
// side's stores it must see proven (docs/data-layer.md, "Offers").

#include <exception>
#include <stdexcept>
#include <unordered_map>

#include "morv/data_layer/service/data_layer.hpp"
#include "morv/data_layer/service/offer_solver.hpp"
#include "morv/util/errors.hpp"
#include "morv/util/hex.hpp"
#include "morv/wallet/trading/dl_offers.hpp"

namespace morv::data_layer {

using Writer = DataStore::Writer;

namespace {

std::string hex0x(ByteSpan bytes) { return "0x" + to_hex(bytes); }

// Each store must name a pair: its new root is that of its first proof.
void require_inclusions(const std::vector<OfferStore>& stores) {
  for (const OfferStore& store : stores) {
    if (store.inclusions.empty()) {
      throw ValueError("Offered store " + store.store_id.to_string() + " lists no key-value pairs");
    }
  }
}

Json dependency(const bytes32& launcher_id, JsonArray values) {
  return Json(JsonObject{{"launcher_id", Json(hex0x(launcher_id.span()))}, {"values_to_prove", Json(std::move(values))}});
}

Json solver_entry(const bytes32& new_root, JsonArray dependencies) {
  return Json(JsonObject{{"new_root", Json(hex0x(new_root.span()))}, {"dependencies", Json(std::move(dependencies))}});
}

ProofOfInclusion inclusion_of(const Proof& proof) {
  ProofOfInclusion inclusion{proof.node_hash, {}};
  for (const Layer& layer : proof.layers) {
    inclusion.layers.push_back({layer.other_hash_side, layer.other_hash, layer.combined_hash});
  }
  return inclusion;
}

// The wallet's offer in `bytes`, checked against the records: the maker's
// proofs must lead to the roots it offers, the taker's pairs must be those
// it depends on (OfferIntegrityError otherwise).
trading::OfferPtr checked_offer(const Bytes& bytes, const std::vector<StoreProofs>& maker,
                                const std::vector<OfferStore>& taker) {
  trading::OfferPtr offer = trading::Offer::from_bytes(bytes);
  trading::verify_offer(maker, taker, trading::get_offer_summary(*offer));
  return offer;
}

}  // namespace

// The maker's solver: for each of our stores its new root and, per taker
// store, the leaf hashes of the pairs that store must come to hold.
Json maker_solver(const std::vector<OfferStore>& maker, const std::vector<OfferStore>& taker,
                  const std::map<bytes32, StoreProofs>& ours) {
  JsonArray dependencies;
  for (const OfferStore& store : taker) {
    JsonArray values;
    for (const KeyValue& kv : store.inclusions) values.push_back(Json(hex0x(leaf_hash(kv.key, kv.value).span())));
    dependencies.push_back(dependency(store.store_id, std::move(values)));
  }
  JsonObject solver;
  for (const OfferStore& store : maker) {
    solver.set(hex0x(store.store_id.span()), solver_entry(ours.at(store.store_id).proofs.front().root(), dependencies));
  }
  return Json(std::move(solver));
}

// The taker's solver: the proofs of both sides' pairs, and for each of our
// stores its new root and, per maker store, the node hashes it proves.
Json taker_solver(const std::vector<StoreProofs>& maker, const std::vector<OfferStore>& taker,
                  const std::map<bytes32, StoreProofs>& ours) {
  // Keyed by root in first-seen order; a later store with the same root
  // takes the earlier one's place.
  std::vector<std::pair<bytes32, const StoreProofs*>> by_root;
  const auto keep = [&by_root](const StoreProofs& store) {
    const bytes32 root = store.proofs.front().root();
    for (auto& [seen, kept] : by_root) {
      if (seen == root) {
        kept = &store;
        return;
      }
    }
    by_root.emplace_back(root, &store);
  };
  for (const StoreProofs& store : maker) {
    if (!store.proofs.empty()) keep(store);
  }
  for (const OfferStore& store : taker) keep(ours.at(store.store_id));

  JsonArray proofs;
  for (const auto& [root, store] : by_root) {
    for (const Proof& proof : store->proofs) {
      const ProofOfInclusion inclusion = inclusion_of(proof);
      JsonArray siblings;
      for (const bytes32& sibling : inclusion.sibling_hashes()) siblings.push_back(Json(hex0x(sibling.span())));
      proofs.push_back(Json(JsonArray{Json(proof.root().to_string()), Json(inclusion.sibling_sides_integer()),
                                      Json(std::move(siblings))}));
    }
  }

  JsonArray dependencies;
  for (const StoreProofs& store : maker) {
    JsonArray values;
    for (const Proof& proof : store.proofs) values.push_back(Json(hex0x(proof.node_hash.span())));
    dependencies.push_back(dependency(store.store_id, std::move(values)));
  }
  JsonObject solver;
  solver.set("proofs_of_inclusion", Json(std::move(proofs)));
  for (const OfferStore& store : taker) {
    solver.set(hex0x(store.store_id.span()), solver_entry(ours.at(store.store_id).proofs.front().root(), dependencies));
  }
  return Json(std::move(solver));
}

async::Task<std::vector<BatchChange>> DataLayer::build_offer_changelist(bytes32 store_id,
                                                                        std::vector<KeyValue> inclusions,
                                                                        Writer* held) {
  // The store's pairs in one read rather than a walk of the tree per key.
  Writer writer = co_await data_store_->transaction(held);
  const KeyValueMap present = co_await data_store_->get_keys_values_dict(store_id, &writer);
  co_await writer.commit();
  std::vector<BatchChange> changelist;
  for (KeyValue& kv : inclusions) {
    const auto held_value = present.find(kv.key);
    if (held_value != present.end() && held_value->second == kv.value) continue;
    if (held_value != present.end()) changelist.push_back(BatchChange{"delete", kv.key, {}, std::nullopt, std::nullopt});
    changelist.push_back(BatchChange{"insert", std::move(kv.key), std::move(kv.value), std::nullopt, std::nullopt});
  }
  co_return changelist;
}

namespace {

// The proofs of the pairs' leaves under `root`, from the tree's internal
// nodes read once (the same layers a proof by node hash gives, without a
// walk of the tree per pair). KeyNotFoundError for a pair not under it.
StoreProofs proofs_under(const bytes32& store_id, const bytes32& root, const std::vector<KeyValue>& pairs,
                         const std::vector<InternalNode>& nodes) {
  std::unordered_map<bytes32, const InternalNode*> parent_of;
  for (const InternalNode& node : nodes) {
    parent_of[node.left_hash] = &node;
    parent_of[node.right_hash] = &node;
  }
  StoreProofs proofs{store_id, {}};
  for (const KeyValue& kv : pairs) {
    Proof proof{kv.key, kv.value, leaf_hash(kv.key, kv.value), {}};
    bytes32 walked = proof.node_hash;
    for (auto parent = parent_of.find(walked); parent != parent_of.end(); parent = parent_of.find(walked)) {
      const ProofOfInclusionLayer layer = ProofOfInclusionLayer::from_internal_node(*parent->second, walked);
      proof.layers.push_back(Layer{layer.other_hash_side, layer.other_hash, layer.combined_hash});
      walked = parent->second->hash;
    }
    if (walked != root) throw KeyNotFoundError(kv.key);
    proofs.proofs.push_back(std::move(proof));
  }
  return proofs;
}

}  // namespace

async::Task<std::map<bytes32, StoreProofs>> DataLayer::process_offered_stores(std::vector<OfferStore> offer_stores,
                                                                              Writer* held) {
  Writer writer = co_await data_store_->transaction(held);
  std::map<bytes32, StoreProofs> out;
  for (const OfferStore& store : offer_stores) {
    const bytes32 store_id = store.store_id;
    co_await update_confirmation_status(store_id, &writer);
    auto changelist = co_await build_offer_changelist(store_id, store.inclusions, &writer);
    bytes32 new_root;
    if (!changelist.empty()) {
      new_root = co_await batch_insert(store_id, std::move(changelist), &writer);
    } else {
      auto on_chain = co_await get_root(store_id);
      if (!on_chain) throw std::runtime_error("store id not available: " + store_id.to_string());
      new_root = on_chain->root;
    }
    const auto nodes = co_await data_store_->get_internal_nodes(store_id, new_root, &writer);
    out[store_id] = proofs_under(store_id, new_root, store.inclusions, nodes);
  }
  co_await writer.commit();
  co_return out;
}

async::Task<Offer> DataLayer::make_offer(std::vector<OfferStore> maker, std::vector<OfferStore> taker,
                                         std::uint64_t fee) {
  require_inclusions(maker);
  Writer writer = co_await data_store_->transaction();
  auto ours = co_await process_offered_stores(maker, &writer);

  wallet::OfferIdAmounts offer_dict;
  for (const OfferStore& store : maker) offer_dict[store.store_id] = -1;
  for (const OfferStore& store : taker) offer_dict[store.store_id] = 1;
  std::optional<Json> drivers = Json(JsonObject{});
  std::optional<Json> solver = maker_solver(maker, taker, ours);
  auto made = co_await wallet_rpc_->create_offer_for_ids(std::move(offer_dict), std::move(drivers), std::move(solver),
                                                         fee, false);

  Offer record{made.second.trade_id, made.first->to_bytes(), std::move(taker), {}};
  for (const OfferStore& store : maker) record.maker.push_back(ours.at(store.store_id));
  checked_offer(record.offer, record.maker, record.taker);
  co_await writer.commit();
  co_return record;
}

async::Task<trading::TradeRecord> DataLayer::take_offer(Bytes offer_bytes, std::vector<OfferStore> taker,
                                                        std::vector<StoreProofs> maker, std::uint64_t fee) {
  require_inclusions(taker);
  std::optional<Json> solver;
  trading::OfferPtr offer;
  std::map<bytes32, StoreProofs> ours;
  {
    Writer writer = co_await data_store_->transaction();
    ours = co_await process_offered_stores(taker, &writer);
    offer = checked_offer(offer_bytes, maker, taker);
    solver = taker_solver(maker, taker, ours);
    co_await writer.commit();
  }

  std::exception_ptr refused;
  try {
    auto trade = co_await wallet_rpc_->take_offer(offer, fee, 0, std::move(solver));
    co_return trade;
  } catch (const rpc::RpcCallError&) {
    refused = std::current_exception();
  }
  // The wallet refused: nothing went out, and the pending roots would
  // block every later batch of these stores until the chain moved.
  for (const auto& [store_id, proofs] : ours) co_await drop_refused_root(store_id, proofs.proofs.front().root());
  std::rethrow_exception(refused);
}

async::Task<void> DataLayer::cancel_offer(bytes32 trade_id, bool secure, std::uint64_t fee) {
  std::vector<bytes32> offered;
  if (!secure) {
    auto trade = co_await wallet_rpc_->get_offer(trade_id, true);
    const trading::OfferPtr offer = trading::Offer::from_bytes(trade.offer);
    const Json summary = trading::get_offer_summary(*offer);
    for (const Json& entry : summary.at("offered").as_array()) {
      offered.push_back(bytes32::from_hexstr(entry.at("launcher_id").as_string()));
    }
  }
  co_await wallet_rpc_->cancel_offer(trade_id, fee, secure);
  if (offered.empty()) co_return;
  auto guard = co_await lock_.lock();
  Writer writer = co_await data_store_->transaction();
  for (const bytes32& store_id : offered) co_await data_store_->clear_pending_roots(store_id, &writer);
  co_await writer.commit();
}

}  // namespace morv::data_layer
