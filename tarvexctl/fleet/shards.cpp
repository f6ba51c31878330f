/*
 * Divides the inventory among several runs with no state shared between them. Each exchange name
 * is hashed with every shard number, and the shard with the highest weight takes it, so separate
 * processes reach the same division. select_entries joins this test with the list of names,
 * walking the inventory in its own order.
 */
#include "fleet/shards.h"

#include <algorithm>

#include <openssl/evp.h>

bool parse_shard(const std::string& text, int& nIndex, int& nCount)
{
    size_t nSep = text.find('/');
    if (nSep == std::string::npos)
        nSep = text.find('-');
    long i = 0;
    long n = 0;
    // The outputs are set only on success: "3/8" gives 3 and 8, while "9/8" fails on i > n.
    if (nSep == std::string::npos || !parse_number(text.substr(0, nSep), 1, 100000, i) ||
        !parse_number(text.substr(nSep + 1), 1, 100000, n) || i > n)
        return false;
    nIndex = static_cast<int>(i);
    nCount = static_cast<int>(n);
    return true;
}

uint64_t shard_weight(const std::string& sName, int nIndex)
{
    std::string key = sName;
    // Without the zero byte, "lab1" with shard 2 and "lab" with shard 12 would both hash "lab12".
    key += '\0';
    key += std::to_string(nIndex);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int nDigest = 0;
    EVP_Digest(key.data(), key.size(), digest, &nDigest, EVP_sha256(), nullptr);
    uint64_t weight = 0;
    for (int k = 0; k < 8; ++k)
        weight = (weight << 8) | digest[k];
    return weight;
}

int shard_of(const std::string& sName, int nCount)
{
    int nBest = 1;
    uint64_t best = shard_weight(sName, 1);
    for (int i = 2; i <= nCount; ++i) {
        uint64_t weight = shard_weight(sName, i);
        if (weight > best) {
            best = weight;
            nBest = i;
        }
    }
    return nBest;
}

bool select_entries(const std::vector<TInventoryEntry>& all, int nIndex, int nCount,
                    const std::vector<std::string>& names, std::vector<TInventoryEntry>& chosen,
                    std::string& sError)
{
    chosen.clear();
    for (const std::string& name : names) {
        bool fKnown = std::any_of(all.begin(), all.end(),
                                  [&](const TInventoryEntry& e) { return e.sName == name; });
        // A name unknown to the whole inventory fails here, before any entry is chosen.
        if (!fKnown) {
            sError = "exchange " + name + " is not in the inventory";
            return false;
        }
    }
    for (const TInventoryEntry& entry : all) {
        if (!names.empty() && std::find(names.begin(), names.end(), entry.sName) == names.end())
            continue;
        // With a single shard nothing is hashed and nIndex is not looked at.
        if (nCount > 1 && shard_of(entry.sName, nCount) != nIndex)
            continue;
        chosen.push_back(entry);
    }
    return true;
}
