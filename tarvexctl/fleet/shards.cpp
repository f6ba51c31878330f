#include "fleet/shards.h"

#include <algorithm>

bool parse_shard(const std::string& text, int& nIndex, int& nCount)
{
    size_t nSlash = text.find('/');
    long i = 0;
    long n = 0;
    if (nSlash == std::string::npos || !parse_number(text.substr(0, nSlash), 1, 100000, i) ||
        !parse_number(text.substr(nSlash + 1), 1, 100000, n) || i > n)
        return false;
    nIndex = static_cast<int>(i);
    nCount = static_cast<int>(n);
    return true;
}

bool select_entries(const std::vector<TInventoryEntry>& all, int nIndex, int nCount,
                    const std::vector<std::string>& names, std::vector<TInventoryEntry>& chosen,
                    std::string& sError)
{
    chosen.clear();
    for (const std::string& name : names) {
        bool fKnown = std::any_of(all.begin(), all.end(),
                                  [&](const TInventoryEntry& e) { return e.sName == name; });
        if (!fKnown) {
            sError = "exchange " + name + " is not in the inventory";
            return false;
        }
    }
    for (size_t k = 0; k < all.size(); ++k) {
        if (static_cast<int>(k % static_cast<size_t>(nCount)) != nIndex - 1)
            continue;
        if (!names.empty() && std::find(names.begin(), names.end(), all[k].sName) == names.end())
            continue;
        chosen.push_back(all[k]);
    }
    return true;
}
