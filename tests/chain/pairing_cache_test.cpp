// The cached aggregate signature check: the same answers as the plain check,
// the cache used or skipped by its miss threshold, and entries that carry a
// pairing from one cache to another.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "morv/chain/pairing_cache.hpp"
#include "morv/crypto/bls/aug_scheme.hpp"

namespace morv {
namespace {

struct Signed {
  std::vector<bytes48> pks;
  std::vector<Bytes> msgs;
  bls::G2Element sig;
};

// n pairs from distinct keys over distinct messages, aggregated.
Signed make_signed(int n, std::uint8_t seed = 1) {
  Signed s;
  std::vector<bls::G2Element> sigs;
  for (int i = 0; i < n; ++i) {
    const bls::PrivateKey sk = bls::AugSchemeMPL::key_gen(Bytes(32, static_cast<std::uint8_t>(seed + i)));
    const Bytes msg{static_cast<std::uint8_t>(i), seed, 7};
    s.pks.emplace_back(sk.get_g1().to_bytes());
    s.msgs.push_back(msg);
    sigs.push_back(bls::AugSchemeMPL::sign(sk, msg));
  }
  s.sig = bls::AugSchemeMPL::aggregate(sigs);
  return s;
}

bool plain_verify(const Signed& s) {
  std::vector<bls::G1Element> keys;
  for (const bytes48& pk : s.pks) keys.push_back(bls::G1Element::from_bytes_unchecked(pk.span()));
  return bls::AugSchemeMPL::aggregate_verify(keys, s.msgs, s.sig);
}

TEST(PairingCache, AnswersAsThePlainCheckWithAndWithoutCachedPairings) {
  const Signed good = make_signed(3);
  Signed wrong_sig = good;
  wrong_sig.sig = make_signed(3, 9).sig;
  Signed wrong_msg = good;
  wrong_msg.msgs[1].push_back(0);
  Signed bad_key = good;
  bad_key.pks[0] = bytes48(Bytes(48, 0xff));  // no point
  Signed bad_sig = good;
  bad_sig.sig = bls::G2Element::from_bytes_unchecked(Bytes(96, 0xff));
  Signed short_msgs = good;
  short_msgs.msgs.pop_back();
  const Signed empty{{}, {}, bls::G2Element()};
  Signed empty_but_signed = empty;
  empty_but_signed.sig = good.sig;

  const std::vector<std::pair<std::string, const Signed*>> cases = {
      {"good", &good},         {"wrong signature", &wrong_sig}, {"wrong message", &wrong_msg},
      {"invalid key", &bad_key}, {"invalid signature", &bad_sig}, {"unequal lists", &short_msgs},
      {"empty", &empty},       {"empty with a signature", &empty_but_signed},
  };
  for (const auto& [name, s] : cases) {
    const bool expected = plain_verify(*s);
    // A cold cache (plain check), a forced cache (pairings computed), then a
    // warm cache (pairings reused).
    PairingCache cache(100);
    EXPECT_EQ(aggregate_verify(s->pks, s->msgs, s->sig, false, cache), expected) << name << " cold";
    EXPECT_EQ(aggregate_verify(s->pks, s->msgs, s->sig, true, cache), expected) << name << " forced";
    EXPECT_EQ(aggregate_verify(s->pks, s->msgs, s->sig, false, cache), expected) << name << " warm";
  }
  EXPECT_TRUE(plain_verify(good));
  EXPECT_TRUE(plain_verify(empty));
}

TEST(PairingCache, GivesUpOnTheCacheWhenMoreThanHalfThePairsMiss) {
  const Signed s = make_signed(4);
  // Warm the cache with the first k pairs; the other 4 - k miss.
  for (int k : {1, 2, 3}) {
    PairingCache cache(100);
    const Signed first{{s.pks.begin(), s.pks.begin() + k}, {s.msgs.begin(), s.msgs.begin() + k}, {}};
    aggregate_verify(first.pks, first.msgs, first.sig, true, cache);
    ASSERT_EQ(cache.size(), static_cast<std::size_t>(k));
    EXPECT_TRUE(aggregate_verify(s.pks, s.msgs, s.sig, false, cache));
    const int misses = 4 - k;
    // 2 misses of 4 is not more than half: the cache is used and filled.
    EXPECT_EQ(cache.size(), misses > 2 ? static_cast<std::size_t>(k) : 4u) << "k=" << k;
  }
}

TEST(PairingCache, EntriesCarryPairingsIntoAnotherCache) {
  const Signed s = make_signed(2);
  PairingCache worker(10);
  ASSERT_TRUE(aggregate_verify(s.pks, s.msgs, s.sig, true, worker));
  PairingCache main_cache(10);
  for (const auto& [key, gt] : worker.items()) {
    main_cache.put(key, bls::GTElement::from_bytes_unchecked(gt.to_bytes()));
  }
  EXPECT_EQ(main_cache.size(), 2u);
  EXPECT_TRUE(main_cache.get(pairing_cache_key(s.pks[1], s.msgs[1])).has_value());
  // All pairs hit, so a wrong signature is judged from cached pairings.
  EXPECT_FALSE(aggregate_verify(s.pks, s.msgs, make_signed(2, 5).sig, false, main_cache));
  EXPECT_TRUE(aggregate_verify(s.pks, s.msgs, s.sig, false, main_cache));
}

TEST(PairingCache, KeepsTheMostRecentlyUsed) {
  const Signed s = make_signed(3);
  PairingCache cache(2);
  aggregate_verify(s.pks, s.msgs, s.sig, true, cache);
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_FALSE(cache.get(pairing_cache_key(s.pks[0], s.msgs[0])));
  EXPECT_TRUE(cache.get(pairing_cache_key(s.pks[2], s.msgs[2])));
}

}  // namespace
}  // namespace morv
