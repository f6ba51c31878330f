#include "store/digest.h"

#include <openssl/evp.h>

std::string sha256_hex(const void* data, size_t len)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int nDigest = 0;
    EVP_Digest(data, len, digest, &nDigest, EVP_sha256(), nullptr);
    static const char sHex[] = "0123456789abcdef";
    std::string text;
    for (unsigned i = 0; i < nDigest; ++i) {
        text += sHex[digest[i] >> 4];
        text += sHex[digest[i] & 15];
    }
    return text;
}
