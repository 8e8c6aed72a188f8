// MD5 over 64-byte blocks: input is gathered in the context's buffer, each full block is folded into
// the state, and the final block carries the padding and the bit count.
#include "gpu/md5.h"

#include <cstring>

namespace {

// Padding starts with one set bit followed by zeros; MD5Final feeds between 1 and 64 bytes of it.
const unsigned char PADDING[64] = {0x80};

// Per-step shift amounts, round by round.
const unsigned kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// The sine table: floor(abs(sin(i + 1)) * 2^32).
const uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// Left rotation. n must lie in 1..31, because a shift by 32 is undefined; every amount in kShift
// does.
inline uint32_t rotl(uint32_t x, unsigned n) { return (x << n) | (x >> (32 - n)); }

}  // namespace

// Starts an empty message: a zero bit count and the standard's four initial chaining words.
void MD5Init(MD5_CTX *context) {
    context->count[0] = context->count[1] = 0;
    context->state[0] = 0x67452301;
    context->state[1] = 0xefcdab89;
    context->state[2] = 0x98badcfe;
    context->state[3] = 0x10325476;
}

void MD5Update(MD5_CTX *context, const unsigned char *input, unsigned int inputlen) {
    // Bytes already waiting in the buffer: the bit count divided by 8, modulo 64.
    unsigned index = (context->count[0] >> 3) & 0x3F;
    uint32_t bits = inputlen << 3;
    context->count[0] += bits;
    // Carries into the high word when the low word wraps. The next line adds the bits that
    // inputlen << 3 pushed out of 32 bits.
    if (context->count[0] < bits) ++context->count[1];
    context->count[1] += inputlen >> 29;
    // Example: 60 bytes are buffered and 10 arrive, so partlen is 4. Four bytes complete the
    // block, and the loop finds no full block from i = 4. The last six bytes then start the buffer
    // at index 0.
    unsigned partlen = 64 - index;
    unsigned i = 0;
    if (inputlen >= partlen) {
        memcpy(&context->buffer[index], input, partlen);
        MD5Transform(context->state, context->buffer);
        // Whole 64-byte blocks are hashed directly from input without being copied.
        for (i = partlen; i + 63 < inputlen; i += 64) MD5Transform(context->state, &input[i]);
        index = 0;
    }
    memcpy(&context->buffer[index], &input[i], inputlen - i);
}

void MD5Final(MD5_CTX *context, unsigned char digest[16]) {
    unsigned char bits[8];
    // The bit count is encoded first, because the two updates below change count.
    MD5Encode(bits, context->count, 8);
    unsigned index = (context->count[0] >> 3) & 0x3f;
    // Pads to 56 modulo 64 so that the 8-byte count ends the last block. Index 10 gives 46 bytes;
    // index 60 gives 60, reaching 120, which is 56 in the next block.
    unsigned padlen = index < 56 ? 56 - index : 120 - index;
    MD5Update(context, PADDING, padlen);
    MD5Update(context, bits, 8);
    // The digest is the four state words, each written low byte first.
    MD5Encode(digest, context->state, 16);
}

// Writes each word low byte first. len counts bytes and is taken to be a multiple of 4.
void MD5Encode(unsigned char *output, const uint32_t *input, unsigned int len) {
    for (unsigned i = 0, j = 0; j < len; ++i, j += 4) {
        output[j] = input[i] & 0xff;
        output[j + 1] = (input[i] >> 8) & 0xff;
        output[j + 2] = (input[i] >> 16) & 0xff;
        output[j + 3] = (input[i] >> 24) & 0xff;
    }
}

// Inverse of MD5Encode: each four bytes, low byte first, make one word.
void MD5Decode(uint32_t *output, const unsigned char *input, unsigned int len) {
    for (unsigned i = 0, j = 0; j < len; ++i, j += 4)
        output[i] = uint32_t{input[j]} | (uint32_t{input[j + 1]} << 8) | (uint32_t{input[j + 2]} << 16) |
                    (uint32_t{input[j + 3]} << 24);
}

// One step: a = b + ((a + f(b, c, d) + x + t) <<< s).
#define MD5_STEP(f, a, b, c, d, x, t, s) \
    do {                                  \
        (a) += f((b), (c), (d)) + (x) + (t); \
        (a) = rotl((a), (s)) + (b);       \
    } while (0)
#define MD5_F(x, y, z) (((x) & (y)) | (~(x) & (z)))
#define MD5_G(x, y, z) (((x) & (z)) | ((y) & ~(z)))
#define MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))

void MD5Transform(uint32_t state[4], const unsigned char block[64]) {
    uint32_t x[16];
    MD5Decode(x, block, 64);
    // These are working copies; the block's result is added to state at the end, not stored in it.
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    // Four rounds of sixteen steps; the words rotate through a, d, c, b.
#pragma GCC unroll 4
    for (unsigned i = 0; i < 16; i += 4) {
        MD5_STEP(MD5_F, a, b, c, d, x[i], kSine[i], kShift[0][0]);
        MD5_STEP(MD5_F, d, a, b, c, x[i + 1], kSine[i + 1], kShift[0][1]);
        MD5_STEP(MD5_F, c, d, a, b, x[i + 2], kSine[i + 2], kShift[0][2]);
        MD5_STEP(MD5_F, b, c, d, a, x[i + 3], kSine[i + 3], kShift[0][3]);
    }
#pragma GCC unroll 4
    for (unsigned i = 16; i < 32; i += 4) {
        // Round two uses message word (5k + 1) mod 16 for step k. With k = i, i+1, i+2 and i+3,
        // that gives the offsets 1, 6, 11 and 16.
        MD5_STEP(MD5_G, a, b, c, d, x[(5 * i + 1) % 16], kSine[i], kShift[1][0]);
        MD5_STEP(MD5_G, d, a, b, c, x[(5 * i + 6) % 16], kSine[i + 1], kShift[1][1]);
        MD5_STEP(MD5_G, c, d, a, b, x[(5 * i + 11) % 16], kSine[i + 2], kShift[1][2]);
        MD5_STEP(MD5_G, b, c, d, a, x[(5 * i + 16) % 16], kSine[i + 3], kShift[1][3]);
    }
#pragma GCC unroll 4
    for (unsigned i = 32; i < 48; i += 4) {
        // Round three uses word (3k + 5) mod 16 for step k, which gives the offsets 5, 8, 11 and
        // 14.
        MD5_STEP(MD5_H, a, b, c, d, x[(3 * i + 5) % 16], kSine[i], kShift[2][0]);
        MD5_STEP(MD5_H, d, a, b, c, x[(3 * i + 8) % 16], kSine[i + 1], kShift[2][1]);
        MD5_STEP(MD5_H, c, d, a, b, x[(3 * i + 11) % 16], kSine[i + 2], kShift[2][2]);
        MD5_STEP(MD5_H, b, c, d, a, x[(3 * i + 14) % 16], kSine[i + 3], kShift[2][3]);
    }
#pragma GCC unroll 4
    for (unsigned i = 48; i < 64; i += 4) {
        // Round four uses word 7k mod 16 for step k, which gives the offsets 0, 7, 14 and 21.
        MD5_STEP(MD5_I, a, b, c, d, x[(7 * i) % 16], kSine[i], kShift[3][0]);
        MD5_STEP(MD5_I, d, a, b, c, x[(7 * i + 7) % 16], kSine[i + 1], kShift[3][1]);
        MD5_STEP(MD5_I, c, d, a, b, x[(7 * i + 14) % 16], kSine[i + 2], kShift[3][2]);
        MD5_STEP(MD5_I, b, c, d, a, x[(7 * i + 21) % 16], kSine[i + 3], kShift[3][3]);
    }
    // Adding the old state back, modulo 2^32, chains this block onto the blocks before it.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}
