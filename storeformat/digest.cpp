/*
 * Hashes bytes in memory, or a whole file, with OpenSSL and gives the digest as text. A file is
 * first read into the caller's buffer and that buffer is hashed, so the digest describes the very
 * bytes handed back.
 */
#include "storeformat/digest.h"

#include <openssl/evp.h>

#include "base/file_io.h"

namespace {

std::string hex_of(const unsigned char* digest, unsigned nDigest)
{
    static const char sHex[] = "0123456789abcdef";
    std::string text;
    for (unsigned i = 0; i < nDigest; ++i) {
        // High half first: byte 0x0A gives "0a", keeping its leading zero.
        text += sHex[digest[i] >> 4];
        text += sHex[digest[i] & 15];
    }
    return text;
}

} // namespace

std::string sha256_hex(const void* data, size_t len)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int nDigest = 0;
    EVP_Digest(data, len, digest, &nDigest, EVP_sha256(), nullptr);
    return hex_of(digest, nDigest);
}

bool read_and_hash(const std::string& path, size_t nLimit, std::vector<uint8_t>& bytes,
                   std::string& sSha256, std::string& sError)
{
    // An image is the run's own file: a link put in its place is refused.
    TReadRules rules;
    rules.fNoFollow = true;
    if (!read_file_bounded(path, nLimit, rules, bytes, sError)) {
        // The size failure is known only by the opening words of the reader's message, so this
        // test depends on that wording.
        if (sError.rfind("more than ", 0) == 0)
            sError = "larger than any image";
        return false;
    }
    sSha256 = sha256_hex(bytes.data(), bytes.size());
    return true;
}
