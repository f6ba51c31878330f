// Reads a fuzz input front to back. Past the end every read gives zero
// bytes, so a target never has to check before it reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

class CFuzzInput
{
  public:
    CFuzzInput(const uint8_t* data, size_t size) : pData(data), nLeft(size) {}

    bool empty() const { return nLeft == 0; }
    size_t remaining() const { return nLeft; }

    uint8_t byte()
    {
        if (nLeft == 0)
            return 0;
        --nLeft;
        return *pData++;
    }
    uint16_t word()
    {
        uint16_t lo = byte();
        return static_cast<uint16_t>(lo | (byte() << 8));
    }
    uint32_t dword()
    {
        uint32_t lo = word();
        return lo | (static_cast<uint32_t>(word()) << 16);
    }
    // Up to `n` bytes; fewer when the input ends first.
    std::vector<uint8_t> bytes(size_t n)
    {
        if (n > nLeft)
            n = nLeft;
        std::vector<uint8_t> out(pData, pData + n);
        pData += n;
        nLeft -= n;
        return out;
    }
    std::vector<uint8_t> rest() { return bytes(nLeft); }

  private:
    const uint8_t* pData;
    size_t nLeft;
};

// A heap block of exactly `size` bytes holding a copy of `data`, so that
// AddressSanitizer catches any read past the end.
inline std::unique_ptr<uint8_t[]> exact_copy(const uint8_t* data, size_t size)
{
    std::unique_ptr<uint8_t[]> block(new uint8_t[size]);
    if (size > 0)
        std::memcpy(block.get(), data, size);
    return block;
}
