// Fuzz target: the inventory parser on arbitrary text. A line is refused
// with a message that names the file and the line, or it becomes an entry
// whose every field is within its limits; the names are unique.
#include <algorithm>
#include <cstdint>
#include <set>
#include <string>

#include "fleet/inventory.h"
#include "fleet/shards.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<TInventoryEntry> entries;
    std::vector<std::string> errors;
    bool fOk = parse_inventory(text, "inv", entries, errors);
    FUZZ_CHECK(fOk == errors.empty());
    for (const std::string& e : errors)
        FUZZ_CHECK(e.compare(0, 4, "inv:") == 0);
    std::set<std::string> names;
    int nLastLine = 0;
    for (const TInventoryEntry& e : entries) {
        FUZZ_CHECK(!e.sName.empty() && e.sName.size() <= 64);
        FUZZ_CHECK(e.sName[0] != '.' && e.sName.find('/') == std::string::npos);
        FUZZ_CHECK(names.insert(e.sName).second);
        FUZZ_CHECK(!e.sAddress.empty() && e.sAddress[0] != '#');
        FUZZ_CHECK(e.nTimeout >= 0 && e.nTimeout <= 86400);
        FUZZ_CHECK(std::is_sorted(e.modules.begin(), e.modules.end()));
        FUZZ_CHECK(std::adjacent_find(e.modules.begin(), e.modules.end()) == e.modules.end());
        for (int n : e.modules)
            FUZZ_CHECK(n >= 0 && n <= 254);
        FUZZ_CHECK(e.nLine > nLastLine);
        nLastLine = e.nLine;
    }
    // The module-list and shard parsers on the same bytes.
    std::vector<int> modules;
    if (parse_module_list(text, modules)) {
        FUZZ_CHECK(!modules.empty() && std::is_sorted(modules.begin(), modules.end()));
        FUZZ_CHECK(modules.front() >= 0 && modules.back() <= 254);
    }
    int nIndex = 0;
    int nCount = 0;
    if (parse_shard(text, nIndex, nCount))
        FUZZ_CHECK(nIndex >= 1 && nIndex <= nCount);
    return 0;
}
