/*
 * Checks the wallet's record types on their own, without a database: serialized bytes, JSON forms,
 * enumerations, the state derived from a transaction, conditions and sort clauses. Expected bytes
 * are written out as hex, field by field, so a changed order or width shows up even where reading
 * back one's own output would still work. Many transaction tests start from sample_transaction and
 * change only the fields they are about.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "morv/consensus/block_rewards.hpp"
#include "morv/util/bech32m.hpp"
#include "morv/wallet/clawback_metadata.hpp"
#include "morv/wallet/query_filters.hpp"
#include "morv/wallet/transaction_record.hpp"
#include "morv/wallet/wallet_coin_record.hpp"
#include "morv/wallet/wallet_records.hpp"
#include "wallet/filled_hash.hpp"

namespace morv::wallet {
namespace {

using testing::filled;

std::string hex32(std::uint8_t b) { return filled(b).to_string(); }

// Returns the exception's text so that a test can compare the message. If nothing is thrown the
// result is "no error", which makes the comparison fail with a readable value.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

// A confirmed transaction with one addition, one peer answer and one memo. Its hashes all differ,
// so two swapped hash fields would change the golden bytes. The spend bundle, the removals and the
// trade id are left unset.
TransactionRecord sample_transaction() {
  TransactionRecord r;
  r.confirmed_at_height = uint32(7);
  r.created_at_time = uint64(1700000000);
  r.to_puzzle_hash = filled(0x11);
  r.amount = uint64(1000);
  r.fee_amount = uint64(5);
  r.confirmed = true;
  r.sent = uint32(2);
  r.additions = {Coin{filled(0x22), filled(0x33), uint64(1000)}};
  r.wallet_id = uint32(1);
  r.sent_to = {SentTo{"ab", uint8(1), std::nullopt}};
  r.type = uint32(1);
  r.name = filled(0x44);
  r.memos = {CoinMemos{filled(0x55), {Bytes{1, 2}}}};
  return r;
}

TEST(WalletRecords, TransactionRecordGoldenBytes) {
  TransactionRecord r = sample_transaction();
  // Numbers are big-endian at fixed width: 1700000000 is 6553f100 in 8 bytes and 1000 is 3e8. The
  // head stops just before the optional spend bundle, so the same head and tail serve both with
  // and without one.
  const std::string head = "00000007" "000000006553f100" + hex32(0x11) + "00000000000003e8" "0000000000000005" "01"
                           "00000002";
  // Lists and strings start with a 4-byte count and optional fields with a presence byte. The peer
  // answer is thus one entry: length 2, "ab", status 01, and 00 for the absent error.
  const std::string tail = "00000001" + hex32(0x22) + hex32(0x33) + "00000000000003e8"  // additions
                           "00000000"                                                   // removals
                           "00000001"                                                   // wallet_id
                           "00000001" "00000002" "6162" "01" "00"                       // sent_to
                           "00"                                                         // trade_id
                           "00000001" + hex32(0x44) +                                   // type, name
                           "00000001" + hex32(0x55) + "00000001" "00000002" "0102";     // memos
  // The single 00 between head and tail marks the absent spend bundle.
  EXPECT_EQ(to_hex(r.to_bytes()), head + "00" + tail);
  EXPECT_EQ(TransactionRecord::from_bytes(r.to_bytes()), r);

  // With a bundle of no spends and the empty signature.
  r.spend_bundle = SpendBundle{};
  // 01 marks the bundle as present and 00000000 is its empty spend list. The signature is c0 and
  // 190 zero digits, 1 + 95 = 96 bytes, the compressed form of the point at infinity.
  EXPECT_EQ(to_hex(r.to_bytes()), head + "01" "00000000" "c0" + std::string(190, '0') + tail);
  EXPECT_EQ(TransactionRecord::from_bytes(r.to_bytes()), r);
  EXPECT_TRUE(streamable_fields_in_declaration_order<TransactionRecord>());
}

TEST(WalletRecords, SmallRecordsGoldenBytes) {
  EXPECT_EQ(to_hex(WalletInfo{uint32(2), "Tux", uint8(6), "{}"}.to_bytes()),
            "00000002" "00000003" "547578" "06" "00000002" "7b7d");
  EXPECT_EQ(to_hex(StreamableWalletIdentifier{uint32(3), uint8(10)}.to_bytes()), "00000003" "0a");
  // Three absent optional fields take one zero byte each.
  EXPECT_EQ(to_hex(LineageProof{}.to_bytes()), "000000");
  EXPECT_EQ(to_hex(LineageProof{filled(1), std::nullopt, uint64(9)}.to_bytes()),
            "01" + hex32(1) + "00" "01" "0000000000000009");
  // A filter is its list of values followed by the mode byte, 01 for include and, in the next
  // check, 02 for exclude.
  EXPECT_EQ(to_hex(HashFilter::include({filled(2)}).to_bytes()), "00000001" + hex32(2) + "01");
  EXPECT_EQ(to_hex(AmountFilter::exclude({uint64(3)}).to_bytes()), "00000001" "0000000000000003" "02");
  EXPECT_EQ(to_hex(TransactionTypeFilter::include({uint8(6), uint8(7)}).to_bytes()), "00000002" "0607" "01");

  const ClawbackMetadata clawback{uint64(3600), filled(0xaa), filled(0xbb)};
  // 8 + 32 + 32 bytes: fields of fixed size carry no length prefix.
  EXPECT_EQ(clawback.to_bytes().size(), 72u);
  EXPECT_EQ(to_hex(clawback.to_bytes()), "0000000000000e10" + hex32(0xaa) + hex32(0xbb));
  // The flag, two 8-byte numbers and a 2-byte number whose default is 50, written 0032.
  EXPECT_EQ(to_hex(AutoClaimSettings{}.to_bytes()), "00" "0000000000000000" "0000000000000000" "0032");
  // Keys missing from the JSON take their defaults.
  EXPECT_EQ(AutoClaimSettings::from_json_dict(Json::parse(R"({"enabled":true})")),
            (AutoClaimSettings{true, uint64(0), uint64(0), uint16(50)}));

  // A query with every default: no filters, no paging.
  const GetCoinRecords query = GetCoinRecords::from_json_dict(Json::parse("{}"));
  EXPECT_EQ(query, GetCoinRecords{});
  // Offset 0, the largest 32-bit number as the limit, then ten zero bytes for the ten absent
  // filters and ranges. After them come order 1 and the two flags, both off.
  EXPECT_EQ(to_hex(query.to_bytes()), "00000000" "ffffffff" "00000000000000000000" "01" "00" "00");

  EXPECT_TRUE(streamable_fields_in_declaration_order<WalletInfo>());
  EXPECT_TRUE(streamable_fields_in_declaration_order<StreamableWalletIdentifier>());
  EXPECT_TRUE(streamable_fields_in_declaration_order<LineageProof>());
  EXPECT_TRUE(streamable_fields_in_declaration_order<HashFilter>());
  EXPECT_TRUE(streamable_fields_in_declaration_order<AmountFilter>());
  EXPECT_TRUE(streamable_fields_in_declaration_order<TransactionTypeFilter>());
  EXPECT_TRUE(streamable_fields_in_declaration_order<GetCoinRecords>());
  EXPECT_TRUE(streamable_fields_in_declaration_order<ClawbackMetadata>());
  EXPECT_TRUE(streamable_fields_in_declaration_order<AutoClaimSettings>());
}

TEST(WalletRecords, EnumerationsByNameAndValue) {
  EXPECT_EQ(Codec<WalletType>::to_json(WalletType::DECENTRALIZED_ID).as_string(), "DECENTRALIZED_ID");
  EXPECT_EQ(enum_from_int<WalletType>(13), WalletType::VC);
  // The values have gaps: 1 lies between valid wallet types but is refused, and the message names
  // the number and the type.
  EXPECT_EQ(error_of([] { enum_from_int<WalletType>(1); }), "1 is not a valid WalletType");
  EXPECT_EQ(Codec<PuzzleDecoratorType>::from_json(Json("CLAWBACK")), PuzzleDecoratorType::CLAWBACK);
  EXPECT_EQ(enum_from_int<TransactionType>(8), TransactionType::OUTGOING_CLAWBACK);
  EXPECT_EQ(enum_name(FilterMode::exclude), "exclude");
  EXPECT_EQ(enum_value(RemarkDataType::CLAWBACK), 2);
  EXPECT_EQ(std::vector<std::uint8_t>(CLAWBACK_TRANSACTION_TYPES.begin(), CLAWBACK_TRANSACTION_TYPES.end()),
            (std::vector<std::uint8_t>{7, 6}));
}

// Appends the given number of refusals, each from a differently named peer, to the other answers.
// answers(5, {one}) therefore makes six answers in all.
std::vector<SentTo> answers(int failed, std::vector<SentTo> others = {}) {
  for (int i = 0; i < failed; ++i) others.push_back({"p" + std::to_string(i), uint8(3), std::string("DOUBLE_SPEND")});
  return others;
}

// Up to five refusals leave a transaction valid. With six answers it stays valid only if one of
// them is a success or one of the two fee errors listed here; a pending answer does not help.
TEST(WalletRecords, ValidityAfterPeerAnswers) {
  struct Case {
    const char* name;
    std::vector<SentTo> sent_to;
    bool valid;
  } cases[] = {
      {"no answers", {}, true},
      {"five refusals", answers(5), true},
      {"six refusals", answers(6), false},
      {"six, one too close to zero", answers(5, {{"q", uint8(3), std::string("INVALID_FEE_TOO_CLOSE_TO_ZERO")}}), true},
      {"six, one low fee", answers(5, {{"q", uint8(3), std::string("INVALID_FEE_LOW_FEE")}}), true},
      {"six, one success", answers(5, {{"q", uint8(1), std::nullopt}}), true},
      {"six, one pending", answers(5, {{"q", uint8(2), std::nullopt}}), false},
  };
  for (const Case& c : cases) {
    TransactionRecord r = sample_transaction();
    r.sent_to = c.sent_to;
    EXPECT_EQ(r.is_valid(), c.valid) << c.name;
    // Only the accepted answer puts the transaction in the mempool. The std::string on the right
    // makes this compare the text and not two pointers.
    EXPECT_EQ(r.is_in_mempool(), c.name == std::string("six, one success")) << c.name;
  }

  // Given up: stored confirmed at 0 but shown as failed.
  TransactionRecord r = sample_transaction();
  r.sent_to = answers(6);
  r.confirmed_at_height = uint32(0);
  EXPECT_TRUE(r.is_failed());
  // The same six refusals no longer mean failure once the transaction has a real confirmation
  // height.
  r.confirmed_at_height = uint32(10);
  EXPECT_FALSE(r.is_failed());
  r.confirmed_at_height = uint32(0);
  // At height 0 again but with a single refusal, the transaction is still valid and so has not
  // failed.
  r.sent_to = answers(1);
  EXPECT_FALSE(r.is_failed());
}

// A reward coin's parent id is made from the farmed height and the genesis id, so the height is
// found by trying candidates downwards from the confirmation height. One hundred heights are
// tried, the first included: from 150 the last is 51, and 50 is out of reach.
TEST(WalletRecords, HeightFarmedSearchesOneHundredHeightsDown) {
  const bytes32 genesis = filled(0x99);
  // The type decides whether pool or farmer parent ids are tried. An empty expectation means that
  // no candidate matched or that the type is no reward.
  struct Case {
    const char* name;
    std::uint32_t confirmed_at;
    TransactionType type;
    bytes32 parent;
    std::optional<std::uint32_t> expected;
  } cases[] = {
      {"pool reward", 5, TransactionType::COINBASE_REWARD, pool_parent_id(3, genesis), 3},
      {"farmer reward at 0", 5, TransactionType::FEE_REWARD, farmer_parent_id(0, genesis), 0},
      {"at the confirmation height", 5, TransactionType::FEE_REWARD, farmer_parent_id(5, genesis), 5},
      {"above the confirmation height", 5, TransactionType::FEE_REWARD, farmer_parent_id(6, genesis), std::nullopt},
      {"the hundredth height", 150, TransactionType::COINBASE_REWARD, pool_parent_id(51, genesis), 51},
      {"the hundred-and-first", 150, TransactionType::COINBASE_REWARD, pool_parent_id(50, genesis), std::nullopt},
      {"not a reward", 5, TransactionType::INCOMING_TX, pool_parent_id(3, genesis), std::nullopt},
      {"another network", 5, TransactionType::COINBASE_REWARD, pool_parent_id(3, filled(0x98)), std::nullopt},
  };
  for (const Case& c : cases) {
    TransactionRecord r = sample_transaction();
    r.confirmed_at_height = uint32(c.confirmed_at);
    r.type = uint32(enum_value(c.type));
    r.additions = {Coin{c.parent, filled(1), uint64(7)}};
    const std::optional<uint32> got = r.height_farmed(genesis);
    EXPECT_EQ(got ? std::optional<std::uint32_t>(got->value()) : std::nullopt, c.expected) << c.name;
  }
  // The type and the parent already match height 7, the confirmation height of the sample, so the
  // confirmed flag alone holds back the answer.
  TransactionRecord unconfirmed = sample_transaction();
  unconfirmed.confirmed = false;
  unconfirmed.type = uint32(enum_value(TransactionType::COINBASE_REWARD));
  unconfirmed.additions = {Coin{pool_parent_id(7, genesis), filled(1), uint64(7)}};
  EXPECT_FALSE(unconfirmed.height_farmed(genesis));
  unconfirmed.confirmed = true;
  EXPECT_EQ(unconfirmed.height_farmed(genesis), uint32(7));
  // Without an addition there is no parent to compare, and the result is empty.
  unconfirmed.additions.clear();
  EXPECT_FALSE(unconfirmed.height_farmed(genesis));
}

// The smallest configuration that yields an address prefix: the selected network names the entry
// under the overrides that holds it.
YAML::Node network_config(const std::string& prefix) {
  return YAML::Load("selected_network: testnet\nnetwork_overrides:\n  config:\n    testnet:\n      address_prefix: " +
                    prefix + "\n");
}

TEST(WalletRecords, ConvenienceJsonKeepsOneMemoPerCoin) {
  TransactionRecord r = sample_transaction();
  // One coin appears twice, first with two memos and later with one, and another coin has an empty
  // list.
  r.memos = {CoinMemos{filled(0x55), {Bytes{1}, Bytes{2}}}, CoinMemos{filled(0x66), {}},
             CoinMemos{filled(0x77), {Bytes{0xab}}}, CoinMemos{filled(0x55), {Bytes{3}}}};
  const Json j = r.to_json_dict_convenience(network_config("tzunt"));
  EXPECT_EQ(j.at("to_address").as_string(), encode_puzzle_hash(filled(0x11), "tzunt"));
  // The JSON has one memo for each coin id. The later entry for 0x55 replaces the earlier, so 03
  // remains, and 0x66 is left out because it has no memo.
  EXPECT_EQ(j.at("memos").dump(), "{\"" + hex32(0x55) + "\":\"03\",\"" + hex32(0x77) + "\":\"ab\"}");
  EXPECT_EQ(r.get_memos().at(filled(0x55)), std::vector<Bytes>{Bytes{3}});

  // The way back cannot restore the dropped memos, so the result is compared with a copy that
  // holds only the two surviving ones.
  const TransactionRecord back = TransactionRecord::from_json_dict_convenience(j);
  TransactionRecord expected = r;
  expected.memos = {CoinMemos{filled(0x55), {Bytes{3}}}, CoinMemos{filled(0x77), {Bytes{0xab}}}};
  EXPECT_EQ(back, expected);

  // Without to_address the stored puzzle hash stays.
  Json plain = j;
  plain.as_object().erase("to_address");
  plain["to_puzzle_hash"] = "0x" + hex32(0x12);
  EXPECT_EQ(TransactionRecord::from_json_dict_convenience(plain).to_puzzle_hash, filled(0x12));
}

TEST(WalletRecords, WalletCoinRecordHashLeavesOutKindAndMetadata) {
  const WalletCoinRecord normal{Coin{filled(1), filled(2), uint64(5)}, uint32(10), uint32(0), false, false,
                                WalletType::STANDARD_WALLET, uint32(1), CoinType::NORMAL, std::nullopt};
  const ClawbackMetadata terms{uint64(60), filled(3), filled(4)};
  WalletCoinRecord clawback = normal;
  clawback.coin_type = CoinType::CLAWBACK;
  clawback.metadata = VersionedBlob{uint16(1), terms.to_bytes()};

  EXPECT_NE(normal, clawback);
  // Unequal records may share a hash, as long as equal ones always do. Code that puts these
  // records into hashed containers must still rely on equality to tell the two apart.
  EXPECT_EQ(std::hash<WalletCoinRecord>{}(normal), std::hash<WalletCoinRecord>{}(clawback));
  WalletCoinRecord other_wallet = normal;
  other_wallet.wallet_id = uint32(2);
  // The wallet id, by contrast, does go into the hash.
  EXPECT_NE(std::hash<WalletCoinRecord>{}(normal), std::hash<WalletCoinRecord>{}(other_wallet));

  EXPECT_EQ(clawback.parsed_metadata(), terms);
  EXPECT_EQ(error_of([&] { normal.parsed_metadata(); }), "Can't parse None metadata");
  // Parsing needs coin type and version to agree. The same bytes are refused under a normal coin
  // type, and below under version 2.
  WalletCoinRecord mislabelled = clawback;
  mislabelled.coin_type = CoinType::NORMAL;
  EXPECT_EQ(error_of([&] { mislabelled.parsed_metadata(); }),
            "Unknown metadata {\"version\":1,\"blob\":\"0x" + to_hex(terms.to_bytes()) + "\"} for coin_type 0");
  WalletCoinRecord later_version = clawback;
  later_version.metadata->version = uint16(2);
  EXPECT_NE(error_of([&] { later_version.parsed_metadata(); }).find("Unknown metadata"), std::string::npos);

  const Json j = clawback.to_json_dict_parsed_metadata();
  // Collected in the order of the object, so the expectation covers the order of the keys as well
  // as their names.
  std::vector<std::string> keys;
  for (const auto& member : j.as_object()) keys.push_back(member.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"parent_coin_info", "puzzle_hash", "amount", "id", "type",
                                            "wallet_identifier", "metadata", "confirmed_height", "spent_height",
                                            "coinbase"}));
  EXPECT_EQ(j.at("id").as_string(), "0x" + clawback.name().to_string());
  // This type is the kind of coin, 1 for clawback. The wallet type, 0, appears only inside
  // wallet_identifier.
  EXPECT_EQ(j.at("type").dump(), "1");
  EXPECT_EQ(j.at("wallet_identifier").dump(), R"({"id":1,"type":0})");
  EXPECT_EQ(j.at("metadata"), terms.to_json_dict());
  // Missing metadata becomes null here, whereas parsed_metadata throws for the same record.
  EXPECT_TRUE(normal.to_json_dict_parsed_metadata().at("metadata").is_null());

  // The wallet record has no timestamp, so the caller passes one in.
  const CoinRecord chain = clawback.to_coin_record(uint64(1234));
  EXPECT_EQ(chain, (CoinRecord{clawback.coin, uint32(10), uint32(0), false, uint64(1234)}));
}

TEST(WalletRecords, PaymentConditions) {
  const Payment bare{filled(7), uint64(1000), {}};
  const Program condition = bare.as_condition();
  // 33 is 51 in hex, a0 introduces a 32-byte atom and 82 a 2-byte one, here 03e8 for 1000. An
  // empty memo list is still written, as the 80 before the closing 80.
  EXPECT_EQ(condition.to_hex(), "ff33ffa0" + hex32(7) + "ff8203e8ff8080");  // (51 ph 1000 ())
  EXPECT_EQ(bare.name(), bytes32(condition.get_tree_hash()));
  EXPECT_EQ(Payment::from_condition(condition), bare);

  // The largest amount needs nine bytes as an atom, since a leading zero byte keeps it from
  // reading as negative; it must still come back as 64 bits. The empty memo is a memo too and must
  // not be dropped.
  const Payment with_memos{filled(8), uint64(0xffffffffffffffff), {Bytes{1, 2}, Bytes{}}};
  EXPECT_EQ(Payment::from_condition(with_memos.as_condition()), with_memos);
  // Puzzle hash, amount and memo list, without the leading 51.
  EXPECT_EQ(with_memos.as_condition_args().size(), 3u);

  // Amounts are unsigned big-endian numbers of any length that fit 64 bits.
  const auto condition_with_amount = [](const Bytes& amount) {
    const std::vector<Program> items{Program::integer(51), Program::atom(filled(9)), Program::atom(amount)};
    return Program::list(items);
  };
  // Leading zero bytes add nothing, so 00 00 ff is 255, and the empty atom is 0.
  EXPECT_EQ(Payment::from_condition(condition_with_amount(Bytes{0, 0, 0xff})).amount, uint64(255));
  EXPECT_EQ(Payment::from_condition(condition_with_amount(Bytes{})).amount, uint64(0));
  // A 1 followed by eight zero bytes is 2^64, one more than the largest amount.
  EXPECT_EQ(error_of([&] { Payment::from_condition(condition_with_amount(Bytes{1, 0, 0, 0, 0, 0, 0, 0, 0})); }),
            "Payment amount is not a uint64: 0x010000000000000000");

  const std::vector<Program> short_hash{Program::integer(51), Program::atom(Bytes(31, 1)), Program::integer(1)};
  EXPECT_EQ(error_of([&] { Payment::from_condition(Program::list(short_hash)); }),
            "Payment puzzle hash must be 32 bytes, got 31");
  const std::vector<Program> no_amount{Program::integer(51), Program::atom(filled(9))};
  EXPECT_THROW(Payment::from_condition(Program::list(no_amount)), ValueError);
  // A memo has to be an atom; here a pair takes its place.
  const std::vector<Program> nested_memo{Program::integer(51), Program::atom(filled(9)), Program::integer(1),
                                         Program::list(std::vector<Program>{Program::cons(Program(), Program())})};
  EXPECT_THROW(Payment::from_condition(Program::list(nested_memo)), ValueError);
}

TEST(WalletRecords, LineageProofProgramHoldsThePresentFields) {
  EXPECT_TRUE(LineageProof{}.is_none());
  // With no field present the program is the empty list.
  EXPECT_EQ(LineageProof{}.to_program(), Program());
  const LineageProof amount_only{std::nullopt, std::nullopt, uint64(1)};
  EXPECT_FALSE(amount_only.is_none());
  // Absent fields are skipped without a placeholder: this is (1), so the amount stands first. A
  // position in the list does not tell by itself which field it holds.
  EXPECT_EQ(amount_only.to_program().to_hex(), "ff0180");
  const LineageProof full{filled(1), filled(2), uint64(300)};
  // 300 is 012c, two bytes after the prefix 82, and follows the two hashes.
  EXPECT_EQ(full.to_program().to_hex(), "ffa0" + hex32(1) + "ffa0" + hex32(2) + "ff82012c80");
}

// Descending turns round the direction of every column in the clause, not just the first: for
// RELEVANCE, confirmed goes to DESC while both of the others go to ASC.
TEST(WalletRecords, SortKeyClauses) {
  struct Case {
    SortKey key;
    const char* name;
    const char* ascending;
    const char* descending;
  } cases[] = {
      {SortKey::CONFIRMED_AT_HEIGHT, "CONFIRMED_AT_HEIGHT", "ORDER BY confirmed_at_height ASC",
       "ORDER BY confirmed_at_height DESC"},
      {SortKey::RELEVANCE, "RELEVANCE", "ORDER BY confirmed ASC, confirmed_at_height DESC, created_at_time DESC",
       "ORDER BY confirmed DESC, confirmed_at_height ASC, created_at_time ASC"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ascending(c.key), c.ascending);
    EXPECT_EQ(descending(c.key), c.descending);
    EXPECT_EQ(sort_key_name(c.key), c.name);
    EXPECT_EQ(sort_key_from_name(c.name), c.key);
  }
  // Names must match exactly, including case. Other text gives no key, and so no clause is built
  // from it.
  EXPECT_FALSE(sort_key_from_name("relevance"));
  EXPECT_FALSE(sort_key_from_name("confirmed_at_height; DROP TABLE transaction_record"));
}

TEST(WalletRecords, UncurryPuzzle) {
  const Program mod = Program::integer(42);
  const std::vector<Program> args{Program::integer(1), Program::atom(filled(3))};
  const UncurriedPuzzle u = uncurry_puzzle(mod.curry(args));
  // Uncurrying gives back the inner program and its arguments as one list in their original order.
  EXPECT_EQ(u.mod, mod);
  EXPECT_EQ(u.args, Program::list(args));
  // A program that was never curried comes back whole, with an empty argument list and no error.
  EXPECT_EQ(uncurry_puzzle(mod), (UncurriedPuzzle{mod, Program()}));
}

}  // namespace
}  // namespace morv::wallet
