/*
 * Checks a Keccak implementation at three levels against OpenSSL's SHA-3 and SHAKE: one sponge fed
 * in pieces, four sponges in step, and a batch of unlike messages. A last test goes below the
 * sponge and compares the compiled forms of the permutation with one another. The generators have
 * fixed seeds, so a failing length or split comes back on the next run.
 */
#include "platform/crypto/keccak.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace tivane::platform::crypto::keccak {
namespace {

using Bytes = std::vector<uint8_t>;

// The rate is in bytes. A digest of 0 sends OpenSsl down its extendable-output path and lets the
// tests choose the output length.
struct Algo {
  const char* openssl_name;
  size_t rate;
  uint8_t pad;
  size_t digest;  // 0 for an XOF
};

constexpr Algo kAlgos[] = {
    {"SHA3-256", kSha3_256Rate, kSha3Pad, 32},
    {"SHA3-512", kSha3_512Rate, kSha3Pad, 64},
    {"SHAKE128", kShake128Rate, kShakePad, 0},
    {"SHAKE256", kShake256Rate, kShakePad, 0},
};

// For a fixed-size hash out_len must be the digest size: the final call takes no length and writes
// the whole digest.
Bytes OpenSsl(const Algo& algo, const Bytes& in, size_t out_len) {
  Bytes out(out_len);
  EVP_MD* md = EVP_MD_fetch(nullptr, algo.openssl_name, nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EXPECT_EQ(EVP_DigestInit_ex2(ctx, md, nullptr), 1);
  EXPECT_EQ(EVP_DigestUpdate(ctx, in.data(), in.size()), 1);
  if (algo.digest == 0) {
    EXPECT_EQ(EVP_DigestFinalXOF(ctx, out.data(), out.size()), 1);
  } else {
    EXPECT_EQ(EVP_DigestFinal_ex(ctx, out.data(), nullptr), 1);
  }
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(md);
  return out;
}

Bytes Random(std::mt19937& rng, size_t n) {
  Bytes b(n);
  for (uint8_t& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// Every length up to three blocks of the widest rate, absorbed and squeezed in
// random pieces so that pieces start and end on and across block boundaries.
TEST(KeccakTest, SpongeMatchesOpenSslAtEveryLengthAndSplit) {
  std::mt19937 rng(7);
  for (const Algo& algo : kAlgos) {
    SCOPED_TRACE(algo.openssl_name);
    for (size_t len = 0; len <= 3 * kShake128Rate + 1; ++len) {
      const Bytes in = Random(rng, len);
      // An XOF gets 1 to 3 * rate bytes, so the output may end inside a block, on its edge or
      // after several.
      const size_t out_len = algo.digest != 0 ? algo.digest : 1 + rng() % (3 * algo.rate);
      Sponge sponge(algo.rate, algo.pad);
      for (size_t pos = 0; pos < len;) {
        // Pieces run from 0 to rate + 1 bytes. An empty one is passed on too and must leave the
        // sponge unchanged; the loop then draws again.
        size_t n = std::min<size_t>(len - pos, rng() % (algo.rate + 2));
        sponge.Absorb(std::span(in).subspan(pos, n));
        pos += n;
      }
      Bytes out(out_len);
      for (size_t pos = 0; pos < out_len;) {
        // The added 1 keeps squeezed pieces from being empty; they may be up to two bytes longer
        // than a block.
        size_t n = std::min<size_t>(out_len - pos, 1 + rng() % (algo.rate + 2));
        sponge.Squeeze(std::span(out).subspan(pos, n));
        pos += n;
      }
      ASSERT_EQ(out, OpenSsl(algo, in, out_len)) << "length " << len;
    }
  }
}

// Four different inputs of one length in step, each lane against OpenSSL,
// over several squeezed blocks.
TEST(KeccakTest, FourSpongesMatchOpenSslPerLane) {
  std::mt19937 rng(8);
  for (const Algo& algo : {kAlgos[2], kAlgos[3]}) {
    // All of these fit in one block. At rate - 1 a single byte is left, so the pad byte and the
    // closing top bit of the block share it.
    for (size_t len : {size_t{0}, size_t{33}, size_t{34}, algo.rate - 1}) {
      SCOPED_TRACE(std::string(algo.openssl_name) + " length " + std::to_string(len));
      Bytes in[4], out[4];
      for (int l = 0; l < 4; ++l) {
        in[l] = Random(rng, len);
        out[l].resize(5 * algo.rate);
      }
      Sponge4 sponge(algo.rate, algo.pad, {in[0].data(), in[1].data(), in[2].data(), in[3].data()},
                     len);
      // Two calls fill the five blocks. The second must go on from where the first stopped, or the
      // output from byte 2 * rate onward would differ from OpenSSL's.
      sponge.SqueezeBlocks(2, {out[0].data(), out[1].data(), out[2].data(), out[3].data()});
      const size_t r = algo.rate * 2;
      sponge.SqueezeBlocks(
          3, {out[0].data() + r, out[1].data() + r, out[2].data() + r, out[3].data() + r});
      for (int l = 0; l < 4; ++l)
        EXPECT_EQ(out[l], OpenSsl(algo, in[l], out[l].size())) << "lane " << l;
    }
  }
}

// Messages of one rate and different lengths and pads hashed in step: each
// lane's output is taken after its own last block, not the longest one's.
TEST(KeccakTest, HashInStepMatchesOpenSslPerMessage) {
  std::mt19937 rng(10);
  // SHA3-256 and SHAKE256 have the same rate and differ in the pad byte, so their messages can
  // share one call.
  const Algo& sha3 = kAlgos[0];
  const Algo& shake = kAlgos[3];
  // At a rate of 136, the second group needs 1, 1, 2 and 4 blocks: 135 bytes leave just one for
  // padding, while 136 fill a block and need another for it. 271 bytes are one short of two
  // blocks.
  const std::vector<std::vector<std::pair<const Algo*, size_t>>> cases = {
      {{&sha3, 1184}, {&shake, 1120}},
      {{&sha3, 0}, {&shake, 135}, {&sha3, 136}, {&shake, 500}},
      {{&shake, 271}},
  };
  for (const auto& group : cases) {
    std::vector<Bytes> in, out;
    std::vector<Message> messages;
    for (const auto& [algo, len] : group) {
      in.push_back(Random(rng, len));
      out.emplace_back(algo->digest != 0 ? algo->digest : shake.rate);
    }
    for (size_t i = 0; i < group.size(); ++i)
      messages.push_back({in[i], group[i].first->pad, out[i]});
    // Results land in the buffers of out, which have their final sizes by now and must outlive the
    // call.
    HashInStep(shake.rate, messages);
    for (size_t i = 0; i < group.size(); ++i) {
      EXPECT_EQ(out[i], OpenSsl(*group[i].first, in[i], out[i].size()))
          << "length " << in[i].size();
    }
  }
}

// The vector forms against the plain one on random states, lanes kept apart.
TEST(KeccakTest, EveryCompiledFormAgrees) {
  std::mt19937_64 rng(9);
  const auto singles = internal::PermuteForms();
  const auto fours = internal::Permute4Forms();
  for (int round = 0; round < 20; ++round) {
    uint64_t lanes[4][25];
    for (auto& state : lanes) {
      for (uint64_t& w : state) w = rng();
    }
    uint64_t want[4][25];
    std::memcpy(want, lanes, sizeof want);
    // The first form sets the expected states, so the list must not be empty. If it is the only
    // form, it is compared with itself.
    for (auto& state : want) singles[0](state);
    for (auto* permute : singles) {
      uint64_t s[25];
      std::memcpy(s, lanes[1], sizeof s);
      permute(s);
      ASSERT_EQ(0, std::memcmp(s, want[1], sizeof s));
    }
    for (auto* permute4 : fours) {
      // The four-way form keeps the same word of all lanes side by side: word 3 of lane 2 is
      // s[3][2], copied from lanes[2][3]. A mix-up between lanes shows because each starts from a
      // different state.
      uint64_t s[25][4];
      for (int w = 0; w < 25; ++w) {
        for (int l = 0; l < 4; ++l) s[w][l] = lanes[l][w];
      }
      permute4(s);
      for (int w = 0; w < 25; ++w) {
        for (int l = 0; l < 4; ++l) ASSERT_EQ(s[w][l], want[l][w]) << "word " << w << " lane " << l;
      }
    }
  }
}

}  // namespace
}  // namespace tivane::platform::crypto::keccak
