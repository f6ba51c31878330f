// Header of a module configuration image: the first 41 bytes of every image,
// in memory and in a configuration file alike (little-endian, packed).
#pragma once

#include <cstddef>
#include <string>

#include "clock.h"
#include "type.h"

const DWORD Cfg_HeaderSize = 41;
const DWORD Cfg_Version = 12;
const DWORD Cfg_MaxImageSize = 0x80000;

#pragma pack(push, 1)
struct CAll {
    DWORD size;    // length of the whole image, header included
    DWORD address; // carried unchanged
    BYTE Version;
    short numCfg; // number of configuration tables, 1 to 5
    DWORD cfg[5]; // one 32-bit slot per table, carried unchanged
    TClock time;
    WORD nControlSum; // byte 39: additive sum, byte 40: exclusive or

    // True when the image that starts with this header is valid: version 12,
    // size 41..524288, 1..5 tables, and a matching control sum over exactly
    // `size` bytes. The caller must hold at least `size` bytes behind it.
    bool checkControlSum() const;
};
#pragma pack(pop)

static_assert(sizeof(CAll) == 41, "CAll is 41 bytes");
static_assert(offsetof(CAll, size) == 0, "CAll layout");
static_assert(offsetof(CAll, address) == 4, "CAll layout");
static_assert(offsetof(CAll, Version) == 8, "CAll layout");
static_assert(offsetof(CAll, numCfg) == 9, "CAll layout");
static_assert(offsetof(CAll, cfg) == 11, "CAll layout");
static_assert(offsetof(CAll, time) == 31, "CAll layout");
static_assert(offsetof(CAll, nControlSum) == 39, "CAll layout");

// Computes the control sum of the `size`-byte image at `image` (which must
// hold at least 41 bytes) and stores it in bytes 39 and 40.
void set_control_sum(BYTE* image, DWORD size);

// Why the `nHeld` bytes at `image` are not one valid image followed by
// anything (too short for its header or its size, a header field out of
// range, a control sum that does not match); empty when they are.
std::string image_fault(const BYTE* image, DWORD nHeld);
