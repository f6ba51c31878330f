#include "cfg.h"

namespace {

// The two running sums over `size` bytes, without the control-sum bytes:
// x is the exclusive or, a the sum of (byte + 1) modulo 256 with the 1 of
// the two control-sum bytes kept.
void sum_image(const BYTE* image, DWORD size, BYTE& x, BYTE& a)
{
    unsigned nX = 0;
    unsigned nA = 0;
    for (DWORD i = 0; i < size; ++i) {
        nX ^= image[i];
        nA += image[i] + 1u;
    }
    nX ^= image[39] ^ image[40];
    nA -= image[39] + image[40];
    x = static_cast<BYTE>(nX);
    a = static_cast<BYTE>(nA);
}

} // namespace

bool CAll::checkControlSum() const
{
    // Read the header bytes explicitly so the check is right on any host.
    const BYTE* image = reinterpret_cast<const BYTE*>(this);
    if (image[8] != Cfg_Version)
        return false;
    DWORD nSize = get_dword_le(image);
    if (nSize < Cfg_HeaderSize || nSize > Cfg_MaxImageSize)
        return false;
    short nTables = static_cast<short>(get_word_le(image + 9));
    if (nTables <= 0 || nTables > 5)
        return false;
    BYTE x;
    BYTE a;
    sum_image(image, nSize, x, a);
    return image[40] == x && image[39] == a;
}

void set_control_sum(BYTE* image, DWORD size)
{
    BYTE x;
    BYTE a;
    sum_image(image, size, x, a);
    image[39] = a;
    image[40] = x;
}
