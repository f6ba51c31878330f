// SHA-256 (FIPS 180-4), for checking the images of a backup store against
// the digests its manifests record before they are served.
#pragma once

#include <cstddef>
#include <string>

// SHA-256 of the `len` bytes at `data`, as 64 lower-case hex digits.
std::string sha256_text(const void* data, size_t len);
