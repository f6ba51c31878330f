// The configuration image rules, written out slowly and plainly, as the
// reference that the targets hold the program's control sum against.
#pragma once

#include <cstdint>

inline uint32_t image_le32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Byte 40: the exclusive or, byte 39: the sum plus `size` (modulo 256), of
// every byte of the `size`-byte image but 39 and 40.
inline void reference_sums(const uint8_t* image, uint32_t size, uint8_t& b39, uint8_t& b40)
{
    uint8_t x = 0;
    uint64_t sum = size;
    for (uint32_t i = 0; i < size; ++i) {
        if (i == 39 || i == 40)
            continue;
        x = static_cast<uint8_t>(x ^ image[i]);
        sum += image[i];
    }
    b39 = static_cast<uint8_t>(sum % 256);
    b40 = x;
}

// Version 12, size 41..524288, 1..5 tables (signed), and the two sums.
// `image` holds its `size` bytes when that size is in range, else at least
// the 41-byte header.
inline bool reference_valid(const uint8_t* image)
{
    if (image[8] != 12)
        return false;
    uint32_t size = image_le32(image);
    if (size < 41 || size > 524288)
        return false;
    int16_t numCfg = static_cast<int16_t>(image[9] | (image[10] << 8));
    if (numCfg < 1 || numCfg > 5)
        return false;
    uint8_t b39, b40;
    reference_sums(image, size, b39, b40);
    return image[39] == b39 && image[40] == b40;
}
