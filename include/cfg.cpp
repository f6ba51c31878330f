#include "cfg.h"

#include <string>

namespace {

enum { Header_Ok, Header_BadVersion, Header_BadSize, Header_BadTables };

// Checks the header fields that say whether an image can be valid at all.
int check_header(const BYTE* image)
{
    if (image[8] != Cfg_Version)
        return Header_BadVersion;
    DWORD nSize = get_dword_le(image);
    if (nSize < Cfg_HeaderSize || nSize > Cfg_MaxImageSize)
        return Header_BadSize;
    short nTables = static_cast<short>(get_word_le(image + 9));
    if (nTables <= 0 || nTables > 5)
        return Header_BadTables;
    return Header_Ok;
}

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
    if (check_header(image) != Header_Ok)
        return false;
    BYTE x;
    BYTE a;
    sum_image(image, get_dword_le(image), x, a);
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

std::string image_fault(const BYTE* image, DWORD nHeld)
{
    if (nHeld < Cfg_HeaderSize)
        return "it holds " + std::to_string(nHeld) + " bytes, fewer than an image header's " +
               std::to_string(Cfg_HeaderSize);
    DWORD nSize = get_dword_le(image);
    switch (check_header(image)) {
    case Header_BadVersion:
        return "format version " + std::to_string(image[8]) + ", not " +
               std::to_string(Cfg_Version);
    case Header_BadSize:
        return "size field " + std::to_string(nSize) + " outside " +
               std::to_string(Cfg_HeaderSize) + ".." + std::to_string(Cfg_MaxImageSize);
    case Header_BadTables:
        return "table count " + std::to_string(static_cast<short>(get_word_le(image + 9))) +
               " outside 1..5";
    default:
        break;
    }
    if (nHeld < nSize)
        return "it holds " + std::to_string(nHeld) + " bytes, fewer than its size field's " +
               std::to_string(nSize);
    if (!reinterpret_cast<const CAll*>(image)->checkControlSum())
        return "its control sum does not match";
    return std::string();
}
