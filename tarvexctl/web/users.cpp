/*
 * Checks the name and password of an HTTP Basic header against a list of crypt(3) hashes. load
 * reads the file and hands its text to parse, which fills m_hashes and takes m_decoy from the
 * first accepted line; check then only reads the two, so one of the loaders has to run before it.
 * check decodes the header, hashes the given password with the stored hash as the setting, and
 * compares the result with that hash.
 */
#include "web/users.h"

#include <crypt.h>
#include <memory>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "exchange/password.h"

namespace {

// Longer is no Basic header of any person's.
const size_t nMaxAuthorization = 1024;
const size_t nMaxUsersFile = 1 << 20;

// crypt(3) of `password` with the method and salt of `setting`; empty when
// crypt refuses the setting.
std::string hash_with(const std::string& password, const std::string& setting)
{
    auto data = std::make_unique<crypt_data>();
    data->initialized = 0;
    // crypt_r works in the caller's data where crypt would use a shared static buffer, so calls of
    // check on several threads do not disturb each other. The result points into data and is
    // copied before data is freed.
    const char* hashed = crypt_r(password.c_str(), setting.c_str(), data.get());
    // A failed crypt gives NULL or a text starting with '*'.
    if (hashed == nullptr || hashed[0] == '*')
        return "";
    return hashed;
}

// The bytes of base64 `text`; false when it is not base64.
bool base64_decode(const std::string& text, std::string& bytes)
{
    if (text.empty() || text.size() % 4 != 0 || text.size() > nMaxAuthorization)
        return false;
    std::string out(text.size() / 4 * 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                            reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<int>(text.size()));
    if (n < 0)
        return false;
    // EVP_DecodeBlock counts three bytes for each four characters, padding included, so the
    // padding is taken off by hand: YTpiYw== gives 6, less 2 signs, which leaves the 4 bytes of
    // a:bc. For a text of = alone, npos wraps round to a count of the whole length, at least 4,
    // which the next test refuses.
    size_t nPad = text.size() - text.find_last_not_of('=') - 1;
    if (nPad > 2)
        return false;
    out.resize(static_cast<size_t>(n) - nPad);
    bytes = out;
    return true;
}

} // namespace

bool CUsers::load(const std::string& path, std::vector<std::string>& errors)
{
    std::string text;
    std::string sError;
    if (!read_private_file(path, "users file", nMaxUsersFile, text, sError)) {
        errors.push_back(sError);
        return false;
    }
    return parse(text, "users file " + path, errors);
}

bool CUsers::parse(const std::string& text, const std::string& sWhere,
                   std::vector<std::string>& errors)
{
    m_hashes.clear();
    size_t nLine = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        ++nLine;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == '#')
            continue;
        std::string where = sWhere + ":" + std::to_string(nLine) + ": ";
        // The first colon ends the name. An empty name or hash is refused, so hash[0] below
        // exists.
        size_t colon = line.find(':');
        if (colon == 0 || colon == std::string::npos || colon + 1 == line.size()) {
            errors.push_back(where + "not name:HASH");
            continue;
        }
        std::string name = line.substr(0, colon);
        std::string hash = line.substr(colon + 1);
        // A hash that crypt(3) gives back for itself is one it knows.
        if (hash[0] != '$' || hash_with("", hash).empty()) {
            errors.push_back(where + "the hash of " + name +
                             " is none crypt(3) knows (make one with openssl passwd -6)");
            continue;
        }
        if (m_hashes.count(name)) {
            errors.push_back(where + name + " is named twice");
            continue;
        }
        m_hashes[name] = hash;
        if (m_decoy.empty())
            m_decoy = hash_with("not a password", hash);
    }
    if (errors.empty() && m_hashes.empty())
        errors.push_back(sWhere + ": no user");
    return errors.empty();
}

bool CUsers::check(const std::string& authorization, std::string& sUser) const
{
    if (m_hashes.empty() || authorization.size() > nMaxAuthorization || authorization.size() < 6 ||
        OPENSSL_strncasecmp(authorization.c_str(), "basic ", 6) != 0)
        return false;
    size_t start = authorization.find_first_not_of(' ', 6);
    std::string pair;
    if (start == std::string::npos || !base64_decode(authorization.substr(start), pair))
        return false;
    // Split at the first colon, so a password may hold colons itself.
    size_t colon = pair.find(':');
    if (colon == std::string::npos)
        return false;
    std::string name = pair.substr(0, colon);
    auto it = m_hashes.find(name);
    const std::string& expected = it != m_hashes.end() ? it->second : m_decoy;
    std::string hashed = hash_with(pair.substr(colon + 1), expected);
    OPENSSL_cleanse(&pair[0], pair.size());
    bool fSame = hashed.size() == expected.size() &&
                 CRYPTO_memcmp(hashed.data(), expected.data(), expected.size()) == 0;
    // The decoy is a real hash of a fixed text, so fSame can be true for an unknown name; the
    // second test refuses it.
    if (!fSame || it == m_hashes.end())
        return false;
    sUser = name;
    return true;
}
