// Offline inspection of configuration image files: the header fields, the
// file's length against the size field, and whether the image is valid
// (the validity test is the library's CAll::checkControlSum).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "cfg.h"

typedef std::vector<uint8_t> TBytes;

// Reads a whole file into `bytes`. False, with the reason, for a missing,
// unreadable or non-regular file, or one of more than `nLimit` bytes.
bool load_file(const std::string& path, TBytes& bytes, std::string& sError,
               size_t nLimit = 2 * Cfg_MaxImageSize);

struct TImageReport {
    uint64_t nLength = 0; // bytes in the file
    bool fHeader = false; // the file holds the 41 header bytes
    CAll head = {};       // valid when fHeader
    bool fSumComputed = false;
    uint16_t nComputedSum = 0;       // when fSumComputed: what bytes 39..40 should hold
    bool fValid = false;             // a sound image: valid header and sum, length == size
    std::vector<std::string> faults; // why not, one phrase each, in header order
};

// Inspects the bytes of one image file.
TImageReport inspect_image(const TBytes& bytes);

// "ok", or the faults joined by "; ".
std::string verdict_text(const TImageReport& report);

// The header fields as (name, value) pairs in header order: size, address,
// format version, table count, the five table slots, time stamp, control sum.
std::vector<std::pair<std::string, std::string>> image_header_fields(const CAll& head);

// "2009-03-14T15:26:53" from a header time stamp (year counted from 2000;
// the exchange's own clock, whose zone the image does not say).
std::string clock_text(const TClock& clock);

// The differences between two images.
struct TByteRange {
    uint64_t nFirst = 0;
    uint64_t nLast = 0; // inclusive
};
struct TImageDiff {
    std::vector<std::string> headerFields; // "size: 241 -> 300", ... in header order
    std::vector<TByteRange> ranges;        // merged runs of differing bytes
    uint64_t nBytes = 0;                   // differing bytes in all (a length difference counts)
    bool identical() const { return nBytes == 0; }
};

// Compares two files byte by byte; bytes past the end of the shorter one
// differ. Header fields are compared when both hold a header.
TImageDiff diff_images(const TBytes& a, const TBytes& b);
