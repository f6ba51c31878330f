/*
 * Checks which configuration images checkControlSum accepts and what set_control_sum writes. An
 * image is built in a heap block with its size at bytes 0 to 3, version at byte 8 and count at
 * bytes 9 and 10, and bytes 39 and 40 are sealed by a sum worked out here, apart from the code
 * under test. A test then alters one thing and calls check(). A field edited after sealing needs a
 * new seal, or the image fails for its sum and not for that field.
 */
#include "cfg.h"

#include <cstring>
#include <memory>
#include <random>
#include <utility>

#include <gtest/gtest.h>

// Multi-byte fields of the packed records are compared through a copy (unary
// plus): a gtest check binds its arguments by reference.

namespace {

// An image held in a heap block of exactly its own length, so that a read
// past its end is caught by AddressSanitizer.
class Image
{
  public:
    // The trailing parentheses zero the block; example_image sets just the nonzero bytes and
    // relies on this.
    explicit Image(size_t nLen) : m_nLen(nLen), m_bytes(new BYTE[nLen]()) {}

    BYTE* bytes() { return m_bytes.get(); }
    BYTE& operator[](size_t i) { return m_bytes[i]; }
    size_t length() const { return m_nLen; }
    // No length is passed, so how far the check reads rests on the size stored in the image
    // itself.
    bool check() const { return reinterpret_cast<const CAll*>(m_bytes.get())->checkControlSum(); }

  private:
    size_t m_nLen;
    std::unique_ptr<BYTE[]> m_bytes;
};

// The control sum stated the other way round: byte 40 is the exclusive or of
// every byte but 39 and 40, byte 39 their sum plus the image length.
void reference_sum(const BYTE* image, DWORD size, BYTE& b39, BYTE& b40)
{
    // The sums run in unsigned and are cut to a byte at the end. In the 41-byte example the
    // nonzero bytes are 41, 12 and 1: 41 + 41 + 12 + 1 = 95 for byte 39, and 41 ^ 12 ^ 1 = 36 for
    // byte 40.
    unsigned nSum = size;
    unsigned nXor = 0;
    for (DWORD i = 0; i < size; ++i) {
        if (i == 39 || i == 40)
            continue;
        nSum += image[i];
        nXor ^= image[i];
    }
    b39 = static_cast<BYTE>(nSum);
    b40 = static_cast<BYTE>(nXor);
}

// Bytes 39 and 40 are both part of the image and outputs; this works because the loop skips them
// and they are written after it.
void seal(Image& image, DWORD size) { reference_sum(image.bytes(), size, image[39], image[40]); }

// A valid image of `size` bytes in a block of `nLen` bytes, filled from `rng`.
Image random_image(std::mt19937& rng, DWORD size, size_t nLen = 0)
{
    // An nLen of 0 means a block of exactly `size` bytes. Either way the block needs at least 41
    // bytes, since sealing writes bytes 39 and 40.
    Image image(nLen ? nLen : size);
    for (size_t i = 0; i < image.length(); ++i)
        image[i] = static_cast<BYTE>(rng());
    put_dword_le(image.bytes(), size);
    image[8] = 12;
    put_word_le(image.bytes() + 9, static_cast<WORD>(1 + rng() % 5));
    seal(image, size <= image.length() ? size : static_cast<DWORD>(image.length()));
    return image;
}

Image example_image()
{
    Image image(41);
    image[0] = 41;
    image[8] = 12;
    image[9] = 1;
    return image;
}

} // namespace

TEST(ControlSumTest, ExampleImageIsValidOnlyWithItsOwnSum)
{
    Image image = example_image();
    int nValid = 0;
    for (int b39 = 0; b39 < 256; ++b39) {
        for (int b40 = 0; b40 < 256; ++b40) {
            image[39] = static_cast<BYTE>(b39);
            image[40] = static_cast<BYTE>(b40);
            bool fWant = b39 == 95 && b40 == 36;
            EXPECT_EQ(image.check(), fWant) << b39 << " " << b40;
            nValid += image.check();
        }
    }
    EXPECT_EQ(nValid, 1);
}

TEST(ControlSumTest, HeaderFieldsAreLittleEndianAtTheirOffsets)
{
    Image image = example_image();
    image[39] = 95;
    image[40] = 36;
    const CAll* all = reinterpret_cast<const CAll*>(image.bytes());
    EXPECT_EQ(+all->size, 41u);
    EXPECT_EQ(all->Version, 12);
    EXPECT_EQ(+all->numCfg, 1);
    EXPECT_EQ(+all->nControlSum, 36 * 256 + 95);
}

TEST(ControlSumTest, OnlyVersion12IsValid)
{
    const int versions[] = {0, 1, 11, 12, 13, 255};
    for (int nVersion : versions) {
        Image image = example_image();
        image[8] = static_cast<BYTE>(nVersion);
        seal(image, 41);
        EXPECT_EQ(image.check(), nVersion == 12) << nVersion;
    }
}

TEST(ControlSumTest, SizeLimits)
{
    std::mt19937 rng(41);
    // 41 is the smallest accepted size and 524288 the largest. 0x01000029 and 0x80000029 hold 41
    // in their low byte, so a check of part of the field would accept them.
    struct {
        DWORD size;
        bool fValid;
    } cases[] = {{0, false},          {1, false},          {40, false},        {41, true},
                 {42, true},          {1000, true},        {524288, true},     {524289, false},
                 {0x01000029, false}, {0x80000029, false}, {0xFFFFFFFF, false}};
    for (const auto& c : cases) {
        // A size beyond the limit must be refused without reading that far,
        // so those images get only their 41-byte header.
        size_t nLen = c.size >= 41 && c.size <= 524289 ? c.size : 41;
        Image image = random_image(rng, c.size, nLen);
        EXPECT_EQ(image.check(), c.fValid) << c.size;
    }
}

TEST(ControlSumTest, TableCountLimits)
{
    // {1, 1} is 257, whose low byte alone would pass, and {0, 0x80} is 32768, negative when taken
    // as a signed 16-bit number.
    struct {
        BYTE b9;
        BYTE b10;
        bool fValid;
    } cases[] = {{0, 0, false},    {1, 0, true},  {2, 0, true},
                 {5, 0, true},     {6, 0, false}, {255, 255, false},
                 {0, 0x80, false}, {1, 1, false}, {255, 0x7F, false}};
    for (const auto& c : cases) {
        Image image = example_image();
        image[9] = c.b9;
        image[10] = c.b10;
        seal(image, 41);
        EXPECT_EQ(image.check(), c.fValid) << int(c.b9) << " " << int(c.b10);
    }
}

TEST(ControlSumTest, AnyChangedByteAfterTheSizeInvalidates)
{
    std::mt19937 rng(7);
    Image image = random_image(rng, 300);
    ASSERT_TRUE(image.check());
    // Bytes 0 to 3 are left out: a changed size alters how many bytes are summed and could send
    // the check past the 300-byte block.
    for (size_t i = 4; i < image.length(); ++i) {
        BYTE old = image[i];
        for (int delta = 1; delta < 256; ++delta) {
            image[i] = static_cast<BYTE>(old + delta);
            EXPECT_FALSE(image.check()) << "byte " << i << " value " << int(image[i]);
        }
        image[i] = old;
    }
    EXPECT_TRUE(image.check());
}

TEST(ControlSumTest, BytesBeyondSizeAreNotSummed)
{
    std::mt19937 rng(3);
    Image image = random_image(rng, 100, 200);
    ASSERT_TRUE(image.check());
    for (size_t i = 100; i < 200; ++i)
        image[i] = static_cast<BYTE>(image[i] + 1);
    EXPECT_TRUE(image.check());
}

TEST(ControlSumTest, SwappedSumBytesInvalidateUnlessEqual)
{
    std::mt19937 rng(11);
    int nEqual = 0;
    int nUnequal = 0;
    // Equal sum bytes are rare. With an odd size their lowest bits differ, because the size is
    // added to byte 39 and not to byte 40, so a match needs an even size. The limit on tries ends
    // the loop if too few turn up.
    for (int nTry = 0; nTry < 20000 && (nEqual < 3 || nUnequal < 3); ++nTry) {
        Image image = random_image(rng, 41 + rng() % 64);
        ASSERT_TRUE(image.check());
        bool fEqual = image[39] == image[40];
        std::swap(image[39], image[40]);
        EXPECT_EQ(image.check(), fEqual);
        ++(fEqual ? nEqual : nUnequal);
    }
    EXPECT_GE(nEqual, 3);
    EXPECT_GE(nUnequal, 3);
}

TEST(ControlSumTest, SetControlSumSealsAnyImage)
{
    std::mt19937 rng(5);
    const DWORD sizes[] = {41, 42, 43, 255, 256, 257, 4096, 524288};
    for (DWORD size : sizes) {
        Image image = random_image(rng, size);
        BYTE b39 = image[39];
        BYTE b40 = image[40];
        // Whatever the bytes held before is overwritten.
        image[39] = static_cast<BYTE>(~b39);
        image[40] = static_cast<BYTE>(b40 + 77);
        set_control_sum(image.bytes(), size);
        EXPECT_EQ(image[39], b39) << size;
        EXPECT_EQ(image[40], b40) << size;
        EXPECT_TRUE(image.check()) << size;
    }

    Image image = example_image();
    image[39] = 1;
    image[40] = 2;
    set_control_sum(image.bytes(), 41);
    EXPECT_EQ(image[39], 95);
    EXPECT_EQ(image[40], 36);
}
