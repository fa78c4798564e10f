/*
 * Runs the real client in a background thread against a small loopback server that plays the
 * timelord, then checks the proofs and the exit code. A full exchange is header, handshake reply,
 * iteration counts, results, kStopCode, "STOP", kStopAck, after which the client returns 0. A lost
 * link, a refused header or a port without a listener must give 1. The server's socket calls
 * block, so each test has to keep to that order or it will wait forever.
 */
#include "morv/vdf/client/vdf_client.hpp"

#include <gmpxx.h>
#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <future>
#include <map>

#include "morv/vdf/client_protocol.hpp"
#include "morv/vdf/vdf.hpp"

namespace morv::vdf {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// The timelord's side of one client connection, on loopback.
class FakeTimelord {
 public:
  // Port 0 lets the system pick a free port, which port() then reports. The acceptor listens as
  // soon as it is built, so a client may connect before accept is called.
  FakeTimelord() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}), socket_(io_) {}

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

  // The client has to be started before accept, which blocks until a connection arrives. The
  // lambda copies the port and options, so the thread uses nothing of this object.
  std::future<int> start_client(const VdfClientOptions& options = {}) {
    auto client = std::async(std::launch::async,
                             [port = port(), options] { return run_vdf_client("127.0.0.1", port, 0, options); });
    acceptor_.accept(socket_);
    return client;
  }

  // Assembled by hand because encode_header throws on a mode such as 'X', and the refusal test has
  // to put such headers on the wire.
  void send_header(char mode, const std::string& discriminant, const Bytes& form) {
    char len[4];
    std::snprintf(len, sizeof len, "%03zu", discriminant.size());
    std::string header(1, mode);
    header += len;
    header += discriminant;
    header.push_back(static_cast<char>(form.size()));
    header.append(form.begin(), form.end());
    write(header);
  }

  void write(std::string_view text) { asio::write(socket_, asio::buffer(text)); }

  std::string read(std::size_t n) {
    std::string buf(n, '\0');
    asio::read(socket_, asio::buffer(buf));
    return buf;
  }

  // The next result, or nothing when the client sent "STOP".
  std::optional<VdfResult> read_result() {
    // The same four bytes hold either the stop reply or a big-endian length, so the reply must be
    // ruled out before they are read as a number.
    const std::string head = read(4);
    if (head == kStopReply) return std::nullopt;
    std::size_t len = 0;
    // Reading through unsigned char keeps bytes of 0x80 and above from being sign-extended. The
    // bytes 00 00 01 02 give 258.
    for (unsigned char ch : head) len = (len << 8) | ch;
    EXPECT_LE(len, kMaxResultTextSize);
    auto result = decode_result_text(read(len));
    EXPECT_TRUE(result.has_value());
    return result;
  }

  void close() { socket_.close(); }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  tcp::socket socket_;
};

struct Chain {
  std::string hex;      // as sent to the client
  std::string decimal;  // as given to the verifier
  int bits;
};

// The client takes the discriminant in hex and the verifier in decimal, so both spellings of the
// one number are kept together.
Chain chain_for(std::uint8_t fill, int bits) {
  const std::string hex = create_discriminant(Bytes(32, fill), bits);
  return {hex, mpz_class(hex, 16).get_str(10), bits};
}

// The verifier expects the output with the witness directly behind it, while the result carries
// them as two fields.
void expect_valid(const Chain& c, const Bytes& initial, const VdfResult& r) {
  Bytes proof = r.output;
  proof.insert(proof.end(), r.witness.begin(), r.witness.end());
  EXPECT_EQ(r.witness_type, 0);
  EXPECT_TRUE(verify_n_wesolowski(c.decimal, initial, proof, r.iterations, c.bits, r.witness_type))
      << r.iterations;
}

TEST(VdfClient, AnswersEveryTargetAheadAndBehindThenStops) {
  for (int bits : {16, 1024}) {
    SCOPED_TRACE(bits);
    const Chain c = chain_for(1, bits);
    // A chain that does not start at the default element.
    const Bytes start = prove(Bytes(32, 1), default_element(), bits, 33);
    // The proof begins with the output element; only that part can serve as a starting form.
    const Bytes initial(start.begin(), start.begin() + kElementSize);
    FakeTimelord t;
    auto client = t.start_client();
    t.send_header('T', c.hex, initial);
    ASSERT_EQ(t.read(2), kHandshakeOk);
    t.write(encode_iteration_count(1200));
    auto first = t.read_result();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->iterations, 1200u);
    expect_valid(c, initial, *first);
    // Below the position reached, then two ahead sent together.
    t.write(encode_iteration_count(300));
    // One write carries 041700041500, so the client has to split the counts by their length
    // digits. They also arrive in descending order.
    t.write(encode_iteration_count(1700) + encode_iteration_count(1500));
    // Keyed by iteration count because the order of the answers is not fixed; an answer sent twice
    // would leave fewer than three entries.
    std::map<std::uint64_t, VdfResult> results;
    for (int i = 0; i < 3; ++i) {
      auto r = t.read_result();
      ASSERT_TRUE(r);
      results[r->iterations] = *r;
    }
    ASSERT_EQ(results.size(), 3u);
    for (const auto& [iterations, r] : results) expect_valid(c, initial, r);
    EXPECT_TRUE(results.count(300) && results.count(1500) && results.count(1700));
    t.write(kStopCode);
    EXPECT_FALSE(t.read_result());  // "STOP"
    t.write(kStopAck);
    EXPECT_EQ(client.get(), 0);
  }
}

TEST(VdfClient, CompactionModeAnswersTheOneCountFromTheDefaultElement) {
  const Chain c = chain_for(2, 16);
  FakeTimelord t;
  auto client = t.start_client();
  t.send_header('S', c.hex, default_element());
  ASSERT_EQ(t.read(2), kHandshakeOk);
  t.write(encode_iteration_count(777));
  auto r = t.read_result();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->iterations, 777u);
  expect_valid(c, default_element(), *r);
  t.write(kStopCode);
  EXPECT_FALSE(t.read_result());
  t.write(kStopAck);
  EXPECT_EQ(client.get(), 0);
}

TEST(VdfClient, EndsWithAnErrorOnALostLinkOrARefusedHeader) {
  const Chain c = chain_for(3, 16);
  {
    FakeTimelord t;
    auto client = t.start_client();
    t.send_header('N', c.hex, default_element());
    ASSERT_EQ(t.read(2), kHandshakeOk);
    t.write(encode_iteration_count(1u << 30));  // far ahead: the client is squaring
    t.close();
    EXPECT_EQ(client.get(), 1);
  }
  struct Case {
    char mode;
    std::string discriminant;
    Bytes form;
  };
  // Each entry spoils one part of the header: the mode, the discriminant (-7, then text that is
  // not hex), and the form (all zeros, then one byte too long).
  const Case refused[] = {
      {'X', c.hex, default_element()},
      {'T', "-7", default_element()},
      {'T', "zz", default_element()},
      {'T', c.hex, Bytes(kElementSize, 0)},
      {'T', c.hex, Bytes(kElementSize + 1, 8)},
  };
  for (const Case& k : refused) {
    FakeTimelord t;
    auto client = t.start_client();
    t.send_header(k.mode, k.discriminant, k.form);
    EXPECT_EQ(client.get(), 1) << k.mode << " " << k.discriminant;
  }
  {
    // Nothing listens on the port any more.
    std::uint16_t port = 0;
    {
      // Built only to obtain a port number; leaving the block closes the acceptor before the
      // client tries to connect.
      FakeTimelord t;
      port = t.port();
    }
    EXPECT_EQ(run_vdf_client("127.0.0.1", port, 0), 1);
  }
}

}  // namespace
}  // namespace morv::vdf
