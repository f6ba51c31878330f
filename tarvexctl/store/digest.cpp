/*
 * Turns bytes into their SHA-256 as hex text, either from memory or while a file is read whole
 * into a buffer. Both paths end in the same hex step, so their results can be compared as strings.
 */
#include "store/digest.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string hex_of(const unsigned char* digest, unsigned nDigest)
{
    // The high half of each byte comes first, so 0xaf gives "af" and 0x05 gives "05".
    static const char sHex[] = "0123456789abcdef";
    std::string text;
    for (unsigned i = 0; i < nDigest; ++i) {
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
    bytes.clear();
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, and O_NOFOLLOW makes it
    // fail when the last path component is a symlink.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    struct stat info;
    if (fd < 0 || fstat(fd, &info) != 0) {
        sError = std::strerror(errno);
        if (fd >= 0)
            close(fd);
        return false;
    }
    if (!S_ISREG(info.st_mode) || static_cast<unsigned long long>(info.st_size) > nLimit) {
        sError = S_ISREG(info.st_mode) ? "larger than any image" : "not a regular file";
        close(fd);
        return false;
    }
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    bool fOk = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;
    const size_t nChunk = 64 * 1024;
    while (fOk) {
        size_t nHave = bytes.size();
        bytes.resize(nHave + nChunk);
        ssize_t n = read(fd, bytes.data() + nHave, nChunk);
        if (n < 0 && errno == EINTR) {
            // Drops the chunk just added, or the retry would append after bytes that were never
            // read.
            bytes.resize(nHave);
            continue;
        }
        if (n < 0) {
            sError = std::strerror(errno);
            fOk = false;
            break;
        }
        // Cuts the buffer back to what was read; at end of file that removes the whole added
        // chunk.
        bytes.resize(nHave + static_cast<size_t>(n));
        if (n == 0)
            break;
        // Checked again because the file may have grown since its size was taken.
        if (bytes.size() > nLimit) {
            sError = "larger than any image";
            fOk = false;
            break;
        }
        fOk = EVP_DigestUpdate(ctx.get(), bytes.data() + nHave, static_cast<size_t>(n)) == 1;
    }
    close(fd);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int nDigest = 0;
    if (fOk && EVP_DigestFinal_ex(ctx.get(), digest, &nDigest) != 1) {
        sError = "SHA-256 failed";
        fOk = false;
    }
    if (fOk)
        sSha256 = hex_of(digest, nDigest);
    return fOk;
}
