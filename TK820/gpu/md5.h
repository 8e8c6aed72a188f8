// MD5 message digest (RFC 1321).
#pragma once

#include <cstdint>

struct MD5_CTX {
    uint32_t count[2];  // number of bits, modulo 2^64, low word first
    uint32_t state[4];  // A, B, C, D
    unsigned char buffer[64];
};

void MD5Init(MD5_CTX *context);
void MD5Update(MD5_CTX *context, const unsigned char *input, unsigned int inputlen);
void MD5Final(MD5_CTX *context, unsigned char digest[16]);
void MD5Transform(uint32_t state[4], const unsigned char block[64]);
void MD5Encode(unsigned char *output, const uint32_t *input, unsigned int len);
void MD5Decode(uint32_t *output, const unsigned char *input, unsigned int len);
