/*
 * Checks that 32 bytes encode a real Ed25519 curve point and verifies signatures through OpenSSL.
 * The two functions share no state and do not call each other, so a caller that wants a bad key
 * told apart from a bad signature has to run the point check first. Every failure, a failed
 * allocation included, comes back as false.
 */
#include "engine/definitions/ed25519.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>

namespace vl::definitions {
namespace {

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn bn() { return Bn(BN_new()); }

// d = -121665 / 121666 mod p
constexpr const char* kD = "52036cee2b6ffe738cc740797779e89800700a4d4141d8ab75eb4dca135978a3";

}  // namespace

bool ed25519_point_valid(std::span<const std::uint8_t, 32> key) {
  std::uint8_t le[32];
  for (int i = 0; i < 32; ++i) le[i] = key[std::size_t(i)];
  // The top bit of the last byte is the sign of x, not part of y. Bytes 01 00 .. 80 therefore give
  // y = 1 with the sign set.
  const bool sign = (le[31] & 0x80) != 0;
  le[31] &= 0x7f;

  std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
  Bn p = bn(), d = bn(), y = bn(), one = bn(), y2 = bn(), u = bn(), v = bn(), vinv = bn(),
     x2 = bn(), x = bn(), check = bn();
  if (!ctx || !p || !d || !y || !one || !y2 || !u || !v || !vinv || !x2 || !x || !check) return false;
  BIGNUM* pp = p.get();
  BIGNUM* dp = d.get();
  // p = 2^255 - 19
  if (!BN_set_bit(pp, 255) || !BN_sub_word(pp, 19)) return false;
  // BN_hex2bn fills the number it is given when the pointer is not null, so `d` stays the owner.
  if (!BN_hex2bn(&dp, kD)) return false;
  if (!BN_lebin2bn(le, 32, y.get())) return false;
  if (BN_cmp(y.get(), pp) >= 0) return false;  // non-canonical y

  BN_one(one.get());
  // u = y^2 - 1, v = d y^2 + 1; v is never 0 because -1/d is not a square.
  if (!BN_mod_sqr(y2.get(), y.get(), pp, ctx.get())) return false;
  if (!BN_mod_sub(u.get(), y2.get(), one.get(), pp, ctx.get())) return false;
  if (!BN_mod_mul(v.get(), dp, y2.get(), pp, ctx.get())) return false;
  if (!BN_mod_add(v.get(), v.get(), one.get(), pp, ctx.get())) return false;
  if (!BN_mod_inverse(vinv.get(), v.get(), pp, ctx.get())) {
    ERR_clear_error();
    return false;
  }
  if (!BN_mod_mul(x2.get(), u.get(), vinv.get(), pp, ctx.get())) return false;
  // This happens for y = 1 and y = p - 1, where u = 0.
  if (BN_is_zero(x2.get())) return !sign;  // x = 0: only the positive sign is allowed
  if (!BN_mod_sqrt(x.get(), x2.get(), pp, ctx.get())) {
    ERR_clear_error();  // not a square: no point with this y
    return false;
  }
  if (!BN_mod_sqr(check.get(), x.get(), pp, ctx.get())) return false;
  return BN_cmp(check.get(), x2.get()) == 0;
}

bool ed25519_verify(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 64> signature,
                    std::string_view message) {
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size());
  if (!pkey) {
    ERR_clear_error();
    return false;
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = false;
  if (ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1) {
    ok = EVP_DigestVerify(ctx, signature.data(), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  }
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  // A failed verification leaves entries in the thread's OpenSSL error queue, where later code
  // could take them for its own.
  ERR_clear_error();
  return ok;
}

}  // namespace vl::definitions
