// The scalar SHA-256 round shared by every block routine, written as macros
// so that each routine compiles it for its own instruction set.
#pragma once

#define QV_SHA256_ROR(x, n) (((x) >> (n)) | ((x) << (32 - (n))))

// The two big sigma functions.  Three independent rotations are shorter in
// latency, which the rounds wait on; the nested form (three rotations of one
// running value) needs fewer register copies where a rotation overwrites its
// operand.  A routine defines QV_SHA256_INDEPENDENT_ROTATIONS before
// including this file to take the first.
#ifdef QV_SHA256_INDEPENDENT_ROTATIONS
#define QV_SHA256_BSIG1(e) \
  (QV_SHA256_ROR(e, 6) ^ QV_SHA256_ROR(e, 11) ^ QV_SHA256_ROR(e, 25))
#define QV_SHA256_BSIG0(a) \
  (QV_SHA256_ROR(a, 2) ^ QV_SHA256_ROR(a, 13) ^ QV_SHA256_ROR(a, 22))
#else
#define QV_SHA256_BSIG1(e) \
  QV_SHA256_ROR(QV_SHA256_ROR(QV_SHA256_ROR(e, 14) ^ (e), 5) ^ (e), 6)
#define QV_SHA256_BSIG0(a) \
  QV_SHA256_ROR(QV_SHA256_ROR(QV_SHA256_ROR(a, 9) ^ (a), 11) ^ (a), 2)
#endif

// One round with the already added W[i] + K[i] in wk: the new e lands in d
// and the new a in h, so callers rotate the names instead of the values.
// bc holds b ^ c on entry and a ^ b, the next round's b ^ c, on exit: the
// majority is then ((a ^ b) & (b ^ c)) ^ b, one operation fewer than the
// textbook form.  Callers set bc = b ^ c before the first round of a block.
#define QV_SHA256_ROUND(a, b, c, d, e, f, g, h, wk, bc)                \
  do {                                                                 \
    const uint32_t t1_ =                                               \
        (h) + (wk) + ((((f) ^ (g)) & (e)) ^ (g)) + QV_SHA256_BSIG1(e); \
    const uint32_t ab_ = (a) ^ (b);                                    \
    const uint32_t t2_ = QV_SHA256_BSIG0(a) + ((ab_ & (bc)) ^ (b));    \
    (bc) = ab_;                                                        \
    (d) += t1_;                                                        \
    (h) = t1_ + t2_;                                                   \
  } while (0)

// Four rounds reading wk[0] to wk[3].
#define QV_SHA256_4ROUNDS(a, b, c, d, e, f, g, h, wk, bc) \
  do {                                                    \
    QV_SHA256_ROUND(a, b, c, d, e, f, g, h, (wk)[0], bc); \
    QV_SHA256_ROUND(h, a, b, c, d, e, f, g, (wk)[1], bc); \
    QV_SHA256_ROUND(g, h, a, b, c, d, e, f, (wk)[2], bc); \
    QV_SHA256_ROUND(f, g, h, a, b, c, d, e, (wk)[3], bc); \
  } while (0)

// Sixteen rounds: after them the names are back in their places.
#define QV_SHA256_16ROUNDS(a, b, c, d, e, f, g, h, wk, bc)    \
  do {                                                        \
    QV_SHA256_4ROUNDS(a, b, c, d, e, f, g, h, (wk), bc);      \
    QV_SHA256_4ROUNDS(e, f, g, h, a, b, c, d, (wk) + 4, bc);  \
    QV_SHA256_4ROUNDS(a, b, c, d, e, f, g, h, (wk) + 8, bc);  \
    QV_SHA256_4ROUNDS(e, f, g, h, a, b, c, d, (wk) + 12, bc); \
  } while (0)

#define QV_SHA256_SIG0(x) \
  (QV_SHA256_ROR(x, 7) ^ QV_SHA256_ROR(x, 18) ^ ((x) >> 3))
#define QV_SHA256_SIG1(x) \
  (QV_SHA256_ROR(x, 17) ^ QV_SHA256_ROR(x, 19) ^ ((x) >> 10))
