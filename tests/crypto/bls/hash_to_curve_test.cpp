// Hashing to G2 against the published vectors of RFC 9380.

#include "morv/crypto/bls/hash_to_curve.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace morv::bls::test {
namespace {

using namespace detail;

// RFC 9380, appendix K.1: expand_message_xmd with SHA-256.
struct ExpandCase {
  // Domain separation tag. The long form has 48 characters of prefix and 208 ones, 256 bytes in
  // all, one more than the 255 that fit the one-byte length suffix. RFC 9380 then replaces the tag
  // by a SHA-256 digest of it, so those cases cover a second path through the expansion.
  std::string dst;
  // Raw message, not hex. The longest ones have 133 and 517 bytes, so the input spans several
  // 64-byte SHA-256 blocks; the empty one is valid input too.
  std::string msg;
  // Output length in bytes: 32 takes one SHA-256 digest, 128 takes four. The length is itself
  // hashed, so a short output is not a prefix of a longer one: for the empty message 32 bytes
  // begin with 68a9 but 128 bytes with af84.
  std::size_t len;
  // Expected output as 2 * len hex digits. It is compared as text, so the letter case has to be
  // the one to_hex prints.
  std::string uniform_bytes;
};
// Two tags, two lengths and five messages give 20 cases. The reference stays valid until the
// program ends, because the table is a function-local static built on the first call.
const std::vector<ExpandCase>& expand_cases() {
  // Members are filled by position, and dst and msg are both strings, so swapping them would still
  // compile and show up just as wrong digests. Neighbouring literals with no comma between them
  // join into one value of 256 digits.
  static const std::vector<ExpandCase> cases = {
      {std::string("QUUX-V01-CS02-with-expander-SHA256-128"), std::string(""), 32,
       "68a985b87eb6b46952128911f2a4412bbc302a9d759667f87f7a21d803f07235"},
      {std::string("QUUX-V01-CS02-with-expander-SHA256-128"), std::string("abc"), 32,
       "d8ccab23b5985ccea865c6c97b6e5b8350e794e603b4b97902f53a8a0d605615"},
      {std::string("QUUX-V01-CS02-with-expander-SHA256-128"), std::string("abcdef0123456789"), 32,
       "eff31487c770a893cfb36f912fbfcbff40d5661771ca4b2cb4eafe524333f5c1"},
      {std::string("QUUX-V01-CS02-with-expander-SHA256-128"), std::string("q128_") + std::string(128, 'q'),
       32, "b23a1d2b4d97b2ef7785562a7e8bac7eed54ed6e97e29aa51bfe3f12ddad1ff9"},
      {std::string("QUUX-V01-CS02-with-expander-SHA256-128"), std::string("a512_") + std::string(512, 'a'),
       32, "4623227bcc01293b8c130bf771da8c298dede7383243dc0993d2d94823958c4c"},
      {std::string("QUUX-V01-CS02-with-expander-SHA256-128"), std::string(""), 128,
       "af84c27ccfd45d41914fdff5df25293e221afc53d8ad2ac06d5e3e29485dadbee0d121587713a3e0dd4d5e69e93eb7cd4f5df"
       "4cd103e188cf60cb02edc3edf18eda8576c412b18ffb658e3dd6ec849469b979d444cf7b26911a08e63cf31f9dcc541708d34"
       "91184472c2c29bb749d4286b004ceb5ee6b9a7fa5b646c993f0ced"},
      {std::string("QUUX-V01-CS02-with-expander-SHA256-128"), std::string("abc"), 128,
       "abba86a6129e366fc877aab32fc4ffc70120d8996c88aee2fe4b32d6c7b6437a647e6c3163d40b76a73cf6a5674ef1d890f95"
       "b664ee0afa5359a5c4e07985635bbecbac65d747d3d2da7ec2b8221b17b0ca9dc8a1ac1c07ea6a1e60583e2cb00058e77b7b7"
       "2a298425cd1b941ad4ec65e8afc50303a22c0f99b0509b4c895f40"},
      {std::string("QUUX-V01-CS02-with-expander-SHA256-128"), std::string("abcdef0123456789"), 128,
       "ef904a29bffc4cf9ee82832451c946ac3c8f8058ae97d8d629831a74c6572bd9ebd0df635cd1f208e2038e760c4994984ce73"
       "f0d55ea9f22af83ba4734569d4bc95e18350f740c07eef653cbb9f87910d833751825f0ebefa1abe5420bb52be14cf489b37f"
       "e1a72f7de2d10be453b2c9d9eb20c7e3f6edc5a60629178d9478df"},
      {std::string("QUUX-V01-CS02-with-expander-SHA256-128"), std::string("q128_") + std::string(128, 'q'),
       128,
       "80be107d0884f0d881bb460322f0443d38bd222db8bd0b0a5312a6fedb49c1bbd88fd75d8b9a09486c60123dfa1d73c1cc316"
       "9761b17476d3c6b7cbbd727acd0e2c942f4dd96ae3da5de368d26b32286e32de7e5a8cb2949f866a0b80c58116b29fa7fabb3"
       "ea7d520ee603e0c25bcaf0b9a5e92ec6a1fe4e0391d1cdbce8c68a"},
      {std::string("QUUX-V01-CS02-with-expander-SHA256-128"), std::string("a512_") + std::string(512, 'a'),
       128,
       "546aff5444b5b79aa6148bd81728704c32decb73a3ba76e9e75885cad9def1d06d6792f8a7d12794e90efed817d96920d7288"
       "96a4510864370c207f99bd4a608ea121700ef01ed879745ee3e4ceef777eda6d9e5e38b90c86ea6fb0b36504ba4a45d22e86f"
       "6db5dd43d98a294bebb9125d5b794e9d2a81181066eb954966a487"},
      {std::string("QUUX-V01-CS02-with-expander-SHA256-128-long-DST-") + std::string(208, '1'),
       std::string(""), 32, "e8dc0c8b686b7ef2074086fbdd2f30e3f8bfbd3bdf177f73f04b97ce618a3ed3"},
      {std::string("QUUX-V01-CS02-with-expander-SHA256-128-long-DST-") + std::string(208, '1'),
       std::string("abc"), 32, "52dbf4f36cf560fca57dedec2ad924ee9c266341d8f3d6afe5171733b16bbb12"},
      {std::string("QUUX-V01-CS02-with-expander-SHA256-128-long-DST-") + std::string(208, '1'),
       std::string("abcdef0123456789"), 32,
       "35387dcf22618f3728e6c686490f8b431f76550b0b2c61cbc1ce7001536f4521"},
      {std::string("QUUX-V01-CS02-with-expander-SHA256-128-long-DST-") + std::string(208, '1'),
       std::string("q128_") + std::string(128, 'q'), 32,
       "01b637612bb18e840028be900a833a74414140dde0c4754c198532c3a0ba42bc"},
      {std::string("QUUX-V01-CS02-with-expander-SHA256-128-long-DST-") + std::string(208, '1'),
       std::string("a512_") + std::string(512, 'a'), 32,
       "20cce7033cabc5460743180be6fa8aac5a103f56d481cf369a8accc0c374431b"},
      {std::string("QUUX-V01-CS02-with-expander-SHA256-128-long-DST-") + std::string(208, '1'),
       std::string(""), 128,
       "14604d85432c68b757e485c8894db3117992fc57e0e136f71ad987f789a0abc287c47876978e2388a02af86b1e8d1342e5ce4"
       "f7aaa07a87321e691f6fba7e0072eecc1218aebb89fb14a0662322d5edbd873f0eb35260145cd4e64f748c5dfe60567e12660"
       "4bcab1a3ee2dc0778102ae8a5cfd1429ebc0fa6bf1a53c36f55dfc"},
      {std::string("QUUX-V01-CS02-with-expander-SHA256-128-long-DST-") + std::string(208, '1'),
       std::string("abc"), 128,
       "1a30a5e36fbdb87077552b9d18b9f0aee16e80181d5b951d0471d55b66684914aef87dbb3626eaabf5ded8cd0686567e50385"
       "3e5c84c259ba0efc37f71c839da2129fe81afdaec7fbdc0ccd4c794727a17c0d20ff0ea55e1389d6982d1241cb8d165762dbc"
       "39fb0cee4474d2cbbd468a835ae5b2f20e4f959f56ab24cd6fe267"},
      {std::string("QUUX-V01-CS02-with-expander-SHA256-128-long-DST-") + std::string(208, '1'),
       std::string("abcdef0123456789"), 128,
       "d2ecef3635d2397f34a9f86438d772db19ffe9924e28a1caf6f1c8f15603d4028f40891044e5c7e39ebb9b31339979ff33a42"
       "49206f67d4a1e7c765410bcd249ad78d407e303675918f20f26ce6d7027ed3774512ef5b00d816e51bfcc96c3539601fa48ef"
       "1c07e494bdc37054ba96ecb9dbd666417e3de289d4f424f502a982"},
      {std::string("QUUX-V01-CS02-with-expander-SHA256-128-long-DST-") + std::string(208, '1'),
       std::string("q128_") + std::string(128, 'q'), 128,
       "ed6e8c036df90111410431431a232d41a32c86e296c05d426e5f44e75b9a50d335b2412bc6c91e0a6dc131de09c43110d9180"
       "d0a70f0d6289cb4e43b05f7ee5e9b3f42a1fad0f31bac6a625b3b5c50e3a83316783b649e5ecc9d3b1d9471cb5024b7ccf40d"
       "41d1751a04ca0356548bc6e703fca02ab521b505e8e45600508d32"},
      {std::string("QUUX-V01-CS02-with-expander-SHA256-128-long-DST-") + std::string(208, '1'),
       std::string("a512_") + std::string(512, 'a'), 128,
       "78b53f2413f3c688f07732c10e5ced29a17c6a16f717179ffbe38d92d6c9ec296502eb9889af83a1928cd162e845b0d3c5424"
       "e83280fed3d10cffb2f8431f14e7a23f4c68819d40617589e4c41169d0b56e0e3535be1fd71fbb08bb70c5b5ffed953d6c14b"
       "f7618b35fc1f4c4b30538236b4b08c9fbf90462447a8ada60be495"},
  };
  return cases;
}

// RFC 9380, appendix J.10.1: BLS12381G2_XMD:SHA-256_SSWU_RO_ (Fp2 values as "c0,c1").
struct HashToG2Case {
  // Raw message, hashed under kSuiteDst in each case, which is why there is no tag member here.
  std::string msg;
  // The two field elements hashed from the message, before any curve arithmetic. They take 256
  // expanded bytes: 64 for each of the two coordinates of each element, reduced mod p.
  std::string u0, u1;
  // Affine image of u0 on the twist, before cofactor clearing, so it need not lie in G2. The image
  // of u1 has no member of its own; an error there shows up in p.
  std::string q0_x, q0_y;
  // Affine coordinates of the final hash: the images of u0 and u1 added, then moved into G2 by
  // clearing the cofactor.
  std::string p_x, p_y;
};
// The same five messages as for the expansion, so a failure here while the expansion vectors pass
// points to the field or curve steps.
const std::vector<HashToG2Case>& hash_to_g2_cases() {
  // Each value is a pair of literals joined by the compiler. The comma inside the quotes separates
  // c0 from c1, while the one outside ends the member; moving it out would shift the later strings
  // into the wrong members. Coordinates keep their leading zeros, 96 digits each.
  static const std::vector<HashToG2Case> cases = {
      {std::string(""),
       "03dbc2cce174e91ba93cbb08f26b917f98194a2ea08d1cce75b2b9cc9f21689d80bd79b594a613d0a68eb807dfdc1cf8,"
       "05a2acec64114845711a54199ea339abd125ba38253b70a92c876df10598bd1986b739cad67961eb94f7076511b3b39a",
       "02f99798e8a5acdeed60d7e18e9120521ba1f47ec090984662846bc825de191b5b7641148c0dbc237726a334473eee94,"
       "145a81e418d4010cc027a68f14391b30074e89e60ee7a22f87217b2f6eb0c4b94c9115b436e6fa4607e95a98de30a435",
       "019ad3fc9c72425a998d7ab1ea0e646a1f6093444fc6965f1cad5a3195a7b1e099c050d57f45e3fa191cc6d75ed7458c,"
       "171c88b0b0efb5eb2b88913a9e74fe111a4f68867b59db252ce5868af4d1254bfab77ebde5d61cd1a86fb2fe4a5a1c1d",
       "0ba10604e62bdd9eeeb4156652066167b72c8d743b050fb4c1016c31b505129374f76e03fa127d6a156213576910fef3,"
       "0eb22c7a543d3d376e9716a49b72e79a89c9bfe9feee8533ed931cbb5373dde1fbcd7411d8052e02693654f71e15410a",
       "0141ebfbdca40eb85b87142e130ab689c673cf60f1a3e98d69335266f30d9b8d4ac44c1038e9dcdd5393faf5c41fb78a,"
       "05cb8437535e20ecffaef7752baddf98034139c38452458baeefab379ba13dff5bf5dd71b72418717047f5b0f37da03d",
       "0503921d7f6a12805e72940b963c0cf3471c7b2a524950ca195d11062ee75ec076daf2d4bc358c4b190c0c98064fdd92,"
       "12424ac32561493f3fe3c260708a12b7c620e7be00099a974e259ddc7d1f6395c3c811cdd19f1e8dbf3e9ecfdcbab8d6"},
      {std::string("abc"),
       "15f7c0aa8f6b296ab5ff9c2c7581ade64f4ee6f1bf18f55179ff44a2cf355fa53dd2a2158c5ecb17d7c52f63e7195771,"
       "01c8067bf4c0ba709aa8b9abc3d1cef589a4758e09ef53732d670fd8739a7274e111ba2fcaa71b3d33df2a3a0c8529dd",
       "187111d5e088b6b9acfdfad078c4dacf72dcd17ca17c82be35e79f8c372a693f60a033b461d81b025864a0ad051a06e4,"
       "08b852331c96ed983e497ebc6dee9b75e373d923b729194af8e72a051ea586f3538a6ebb1e80881a082fa2b24df9f566",
       "12b2e525281b5f4d2276954e84ac4f42cf4e13b6ac4228624e17760faf94ce5706d53f0ca1952f1c5ef75239aeed55ad,"
       "05d8a724db78e570e34100c0bc4a5fa84ad5839359b40398151f37cff5a51de945c563463c9efbdda569850ee5a53e77",
       "02eacdc556d0bdb5d18d22f23dcb086dd106cad713777c7e6407943edbe0b3d1efe391eedf11e977fac55f9b94f2489c,"
       "04bbe48bfd5814648d0b9e30f0717b34015d45a861425fabc1ee06fdfce36384ae2c808185e693ae97dcde118f34de41",
       "02c2d18e033b960562aae3cab37a27ce00d80ccd5ba4b7fe0e7a210245129dbec7780ccc7954725f4168aff2787776e6,"
       "139cddbccdc5e91b9623efd38c49f81a6f83f175e80b06fc374de9eb4b41dfe4ca3a230ed250fbe3a2acf73a41177fd8",
       "1787327b68159716a37440985269cf584bcb1e621d3a7202be6ea05c4cfe244aeb197642555a0645fb87bf7466b2ba48,"
       "00aa65dae3c8d732d10ecd2c50f8a1baf3001578f71c694e03866e9f3d49ac1e1ce70dd94a733534f106d4cec0eddd16"},
      {std::string("abcdef0123456789"),
       "0313d9325081b415bfd4e5364efaef392ecf69b087496973b229303e1816d2080971470f7da112c4eb43053130b785e1,"
       "062f84cb21ed89406890c051a0e8b9cf6c575cf6e8e18ecf63ba86826b0ae02548d83b483b79e48512b82a6c0686df8f",
       "1739123845406baa7be5c5dc74492051b6d42504de008c635f3535bb831d478a341420e67dcc7b46b2e8cba5379cca97,"
       "01897665d9cb5db16a27657760bbea7951f67ad68f8d55f7113f24ba6ddd82caef240a9bfa627972279974894701d975",
       "0f48f1ea1318ddb713697708f7327781fb39718971d72a9245b9731faaca4dbaa7cca433d6c434a820c28b18e20ea208,"
       "06051467c8f85da5ba2540974758f7a1e0239a5981de441fdd87680a995649c211054869c50edbac1f3a86c561ba3162",
       "168b3d6df80069dbbedb714d41b32961ad064c227355e1ce5fac8e105de5e49d77f0c64867f3834848f152497eb76333,"
       "134e0e8331cee8cb12f9c2d0742714ed9eee78a84d634c9a95f6a7391b37125ed48bfc6e90bf3546e99930ff67cc97bc",
       "121982811d2491fde9ba7ed31ef9ca474f0e1501297f68c298e9f4c0028add35aea8bb83d53c08cfc007c1e005723cd0,"
       "190d119345b94fbd15497bcba94ecf7db2cbfd1e1fe7da034d26cbba169fb3968288b3fafb265f9ebd380512a71c3f2c",
       "05571a0f8d3c08d094576981f4a3b8eda0a8e771fcdcc8ecceaf1356a6acf17574518acb506e435b639353c2e14827c8,"
       "0bb5e7572275c567462d91807de765611490205a941a5a6af3b1691bfe596c31225d3aabdf15faff860cb4ef17c7c3be"},
      {std::string("q128_") + std::string(128, 'q'),
       "025820cefc7d06fd38de7d8e370e0da8a52498be9b53cba9927b2ef5c6de1e12e12f188bbc7bc923864883c57e49e253,"
       "034147b77ce337a52e5948f66db0bab47a8d038e712123bb381899b6ab5ad20f02805601e6104c29df18c254b8618c7b",
       "0930315cae1f9a6017c3f0c8f2314baa130e1cf13f6532bff0a8a1790cd70af918088c3db94bda214e896e1543629795,"
       "10c4df2cacf67ea3cb3108b00d4cbd0b3968031ebc8eac4b1ebcefe84d6b715fde66bef0219951ece29d1facc8a520ef",
       "09eccbc53df677f0e5814e3f86e41e146422834854a224bf5a83a50e4cc0a77bfc56718e8166ad180f53526ea9194b57,"
       "0c3633943f91daee715277bd644fba585168a72f96ded64fc5a384cce4ec884a4c3c30f08e09cd2129335dc8f67840ec",
       "0eb6186a0457d5b12d132902d4468bfeb7315d83320b6c32f1c875f344efcba979952b4aa418589cb01af712f98cc555,"
       "119e3cf167e69eb16c1c7830e8df88856d48be12e3ff0a40791a5cd2f7221311d4bf13b1847f371f467357b3f3c0b4c7",
       "19a84dd7248a1066f737cc34502ee5555bd3c19f2ecdb3c7d9e24dc65d4e25e50d83f0f77105e955d78f4762d33c17da,"
       "0934aba516a52d8ae479939a91998299c76d39cc0c035cd18813bec433f587e2d7a4fef038260eef0cef4d02aae3eb91",
       "14f81cd421617428bc3b9fe25afbb751d934a00493524bc4e065635b0555084dd54679df1536101b2c979c0152d09192,"
       "09bcccfa036b4847c9950780733633f13619994394c23ff0b32fa6b795844f4a0673e20282d07bc69641cee04f5e5662"},
      {std::string("a512_") + std::string(512, 'a'),
       "190b513da3e66fc9a3587b78c76d1d132b1152174d0b83e3c1114066392579a45824c5fa17649ab89299ddd4bda54935,"
       "12ab625b0fe0ebd1367fe9fac57bb1168891846039b4216b9d94007b674de2d79126870e88aeef54b2ec717a887dcf39",
       "0e6a42010cf435fb5bacc156a585e1ea3294cc81d0ceb81924d95040298380b164f702275892cedd81b62de3aba3f6b5,"
       "117d9a0defc57a33ed208428cb84e54c85a6840e7648480ae428838989d25d97a0af8e3255be62b25c2a85630d2dddd8",
       "17cadf8d04a1a170f8347d42856526a24cc466cb2ddfd506cff01191666b7f944e31244d662c904de5440516a2b09004,"
       "0d13ba91f2a8b0051cf3279ea0ee63a9f19bc9cb8bfcc7d78b3cbd8cc4fc43ba726774b28038213acf2b0095391c523e",
       "17ef19497d6d9246fa94d35575c0f8d06ee02f21a284dbeaa78768cb1e25abd564e3381de87bda26acd04f41181610c5,"
       "12c3c913ba4ed03c24f0721a81a6be7430f2971ffca8fd1729aafe496bb725807531b44b34b59b3ae5495e5a2dcbd5c8",
       "01a6ba2f9a11fa5598b2d8ace0fbe0a0eacb65deceb476fbbcb64fd24557c2f4b18ecfc5663e54ae16a84f5ab7f62534,"
       "11fca2ff525572795a801eed17eb12785887c7b63fb77a42be46ce4a34131d71f7a73e95fee3f812aea3de78b4d01569",
       "0b6798718c8aed24bc19cb27f866f1c9effcdbf92397ad6448b5c9db90d2b9da6cbabf48adc1adf59a1a28344e79d57e,"
       "03a47f8e6d1763ba0cad63d6114c0accbef65707825a511b251a660a9b3994249ae4e63fac38b23da0c398689ee2ab52"},
  };
  return cases;
}

// The tag these vectors were made with; changing a byte of it changes u0, u1 and all that follows.
// It has 50 bytes, so it is used as it stands, without the hashing of long tags. RO names the
// variant that maps two field elements and adds the points.
const std::string kSuiteDst = "QUUX-V01-CS02-with-BLS12381G2_XMD:SHA-256_SSWU_RO_";

TEST(HashToCurveTest, ExpandMessageMatchesVectors) {
  for (const auto& c : expand_cases()) {
    auto out = expand_message_xmd(bytes_of(c.msg), bytes_of(c.dst), c.len);
    // The label is cut to 16 characters so that the 517-byte message does not flood the log. On
    // the empty message substr(0, 16) gives an empty string and does not throw, since position 0
    // equals the size.
    EXPECT_EQ(to_hex(out), c.uniform_bytes) << c.msg.substr(0, 16) << " len " << c.len;
  }
}

// The expansion numbers its digests with one byte, from 1 to 255, so SHA-256 can give at most 255
// * 32 = 8160 bytes.
TEST(HashToCurveTest, ExpandMessageRejectsLengthsOutOfRange) {
  // A short, non-empty tag keeps the length the one thing wrong with the calls below.
  Bytes dst = bytes_of("DST");
  // Zero is the lower edge. 8161 is the first length needing a 256th digest. 70000 also exceeds
  // the two-byte length field: cut to 16 bits it would read 4464 and seem in range, so the check
  // has to see the full value.
  for (std::size_t len : {std::size_t{0}, std::size_t{255 * 32 + 1}, std::size_t{70000}}) {
    EXPECT_THROW(expand_message_xmd({}, dst, len), std::invalid_argument) << len;
  }
  // The largest accepted length, which needs digest number 255; together with 8161 above it pins
  // the limit from both sides.
  EXPECT_EQ(expand_message_xmd({}, dst, 255 * 32).size(), 255u * 32);
}

// The stages use EXPECT, so a mismatch does not stop the later ones. The first stage to fail in
// the output is the place to start looking.
TEST(HashToCurveTest, HashToG2MatchesVectorsAtEachStage) {
  // The vectors have to hold under each kernel, as the choice of field multiplication code must
  // not change a result.
  for_each_kernel([](const char* kernel) {
    for (const auto& c : hash_to_g2_cases()) {
      // The comparisons below carry no message of their own, so this trace is what names the
      // kernel and the input when one fails.
      SCOPED_TRACE(std::string(kernel) + ": " + c.msg.substr(0, 16));
      Fp2 u0, u1;
      // Fills both elements from one expansion of the message. They have to come out in this
      // order, since u0 is the one mapped on its own below.
      hash_to_field_fp2(bytes_of(c.msg), bytes_of(kSuiteDst), u0, u1);
      EXPECT_EQ(fp2_to_hex(u0), c.u0);
      EXPECT_EQ(fp2_to_hex(u1), c.u1);
      // The map returns projective coordinates, in which one point has many forms; the conversion
      // to affine gives the unique pair that the vectors list. There is no subgroup check at this
      // stage, because the cofactor has not been cleared.
      G2Affine q0 = to_affine(map_to_curve(u0));
      EXPECT_EQ(fp2_to_hex(q0.x), c.q0_x);
      EXPECT_EQ(fp2_to_hex(q0.y), c.q0_y);
      // Starts again from the message instead of reusing u0 and q0, so the whole public path is
      // covered. If the checks above pass and this one fails, the cause lies in mapping u1, the
      // addition or the cofactor clearing.
      G2Affine p = to_affine(hash_to_g2(bytes_of(c.msg), bytes_of(kSuiteDst)));
      EXPECT_EQ(fp2_to_hex(p.x), c.p_x);
      EXPECT_EQ(fp2_to_hex(p.y), c.p_y);
      // Once x and y match the vector, p is known to be in G2, so this line tests in_subgroup
      // itself on points other than the generator and its multiples.
      EXPECT_TRUE(in_subgroup(p));
    }
  });
}

}  // namespace
}  // namespace morv::bls::test
