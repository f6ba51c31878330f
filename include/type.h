// Basic integer types shared by the exchange software, and little-endian
// accessors for values on the wire and in configuration files.
#pragma once

#include <cstdint>

typedef std::uint8_t BYTE;
typedef std::uint16_t WORD;
typedef std::uint32_t DWORD;
typedef std::uint8_t uc;
// A module number passed as an argument; stored as its bit pattern in a BYTE.
typedef std::int8_t TModule;

inline WORD get_word_le(const BYTE* p) { return static_cast<WORD>(p[0] | (p[1] << 8)); }

inline DWORD get_dword_le(const BYTE* p)
{
    return static_cast<DWORD>(p[0]) | (static_cast<DWORD>(p[1]) << 8) |
           (static_cast<DWORD>(p[2]) << 16) | (static_cast<DWORD>(p[3]) << 24);
}

inline void put_word_le(BYTE* p, WORD v)
{
    p[0] = static_cast<BYTE>(v);
    p[1] = static_cast<BYTE>(v >> 8);
}

inline void put_dword_le(BYTE* p, DWORD v)
{
    p[0] = static_cast<BYTE>(v);
    p[1] = static_cast<BYTE>(v >> 8);
    p[2] = static_cast<BYTE>(v >> 16);
    p[3] = static_cast<BYTE>(v >> 24);
}
