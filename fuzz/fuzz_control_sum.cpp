// Fuzz target: the configuration image header and its control sum.
//  - CAll::checkControlSum on the input taken as an image, held in a heap
//    block that ends right after the image's `size` bytes, so that a read
//    beyond them is an AddressSanitizer report; its answer is compared with
//    the slow reference of fuzz_image.h;
//  - set_control_sum on an image whose header fields are forced into range
//    makes it valid, touches nothing but bytes 39 and 40, and any later
//    change of a byte past the size field makes it invalid again.
#include <cstdint>
#include <cstring>

#include "cfg.h"
#include "fuzz_check.h"
#include "fuzz_image.h"
#include "fuzz_input.h"

namespace {

bool check_sum(const uint8_t* image)
{
    return reinterpret_cast<const CAll*>(image)->checkControlSum();
}

void check_arbitrary_image(const uint8_t* data, size_t size)
{
    if (size < Cfg_HeaderSize)
        return;
    // The image is held in a block that ends right after its `size` bytes;
    // a size out of range is refused before anything past the header is
    // read, so then the header alone is held.
    uint32_t nSize = image_le32(data);
    size_t nHeld = nSize >= Cfg_HeaderSize && nSize <= Cfg_MaxImageSize ? nSize : Cfg_HeaderSize;
    if (nHeld > size)
        return;
    std::unique_ptr<uint8_t[]> image = exact_copy(data, nHeld);
    FUZZ_CHECK(check_sum(image.get()) == reference_valid(image.get()));
    FUZZ_CHECK(std::memcmp(image.get(), data, nHeld) == 0);
}

void check_set_control_sum(const uint8_t* data, size_t size)
{
    if (size < Cfg_HeaderSize)
        return;
    uint32_t nSize = size < Cfg_MaxImageSize ? static_cast<uint32_t>(size) : Cfg_MaxImageSize;
    std::unique_ptr<uint8_t[]> image = exact_copy(data, nSize);
    uint8_t* p = image.get();
    put_dword_le(p, nSize);
    p[8] = Cfg_Version;
    put_word_le(p + 9, static_cast<WORD>(1 + data[9] % 5));
    std::unique_ptr<uint8_t[]> before = exact_copy(p, nSize);
    set_control_sum(p, nSize);
    FUZZ_CHECK(check_sum(p) && reference_valid(p));
    FUZZ_CHECK(std::memcmp(p, before.get(), 39) == 0);
    FUZZ_CHECK(std::memcmp(p + 41, before.get() + 41, nSize - 41) == 0);

    // One byte changed anywhere past the size field breaks the sum.
    uint32_t at = 4 + image_le32(data + 4) % (nSize - 4);
    uint8_t delta = static_cast<uint8_t>(data[data[8] % size] | 1);
    p[at] = static_cast<uint8_t>(p[at] ^ delta);
    FUZZ_CHECK(!check_sum(p) && !reference_valid(p));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    check_arbitrary_image(data, size);
    check_set_control_sum(data, size);
    return 0;
}
