// The digest the store keeps of every image, and checks it by.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// SHA-256 of `len` bytes, as 64 lower-case hex digits.
std::string sha256_hex(const void* data, size_t len);

// Reads the file at `path` (at most `nLimit` bytes, never through a final
// link) into `bytes` and hashes what was read. False with the reason when it
// cannot be opened or read, is no regular file or is larger.
bool read_and_hash(const std::string& path, size_t nLimit, std::vector<uint8_t>& bytes,
                   std::string& sSha256, std::string& sError);
