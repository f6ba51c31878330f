// The digest the store keeps of every image, and checks it by.
#pragma once

#include <cstddef>
#include <string>

// SHA-256 of `len` bytes, as 64 lower-case hex digits.
std::string sha256_hex(const void* data, size_t len);
