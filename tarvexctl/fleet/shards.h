// Which exchanges of the inventory a run covers: its shard (--shard I/N) and
// the names given on the command line.
#pragma once

#include <string>
#include <vector>

#include "fleet/inventory.h"

// "I/N" of --shard: 1 <= I <= N. Returns false for anything else.
bool parse_shard(const std::string& text, int& nIndex, int& nCount);

// The entries that a run covers: every nCount-th one of the inventory
// starting at the nIndex-th (1-based), then only those named in `names`
// when any are given. Returns false, with the message in `sError`, when a
// name is not in the inventory.
bool select_entries(const std::vector<TInventoryEntry>& all, int nIndex, int nCount,
                    const std::vector<std::string>& names, std::vector<TInventoryEntry>& chosen,
                    std::string& sError);
