// Which exchanges of the inventory a run covers: its shard (--shard I/N) and
// the names given on the command line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fleet/inventory.h"

// "I/N" of --shard, or "I-N" (the same, for a systemd instance name, which
// cannot hold a '/'): 1 <= I <= N <= 100000. Returns false for anything else.
bool parse_shard(const std::string& text, int& nIndex, int& nCount);

// The weight of exchange `sName` for shard `nIndex` (1-based): the first 8
// bytes, big-endian, of the SHA-256 of the name, one zero byte and the
// shard's number in decimal ("lab\0" "3").
uint64_t shard_weight(const std::string& sName, int nIndex);

// The shard (1..nCount) of exchange `sName` among nCount: the one of the
// highest weight, the lowest number on a tie (rendezvous hashing). It
// depends on the name and nCount alone, not on the inventory's order or
// other lines; from N to N+1 shards, only the exchanges that go to the new
// shard N+1 move, about 1/(N+1) of them.
int shard_of(const std::string& sName, int nCount);

// The entries that a run covers: those of shard nIndex of nCount (shard_of),
// in the inventory's order, then only those named in `names` when any are
// given. Returns false, with the message in `sError`, when a name is not in
// the inventory.
bool select_entries(const std::vector<TInventoryEntry>& all, int nIndex, int nCount,
                    const std::vector<std::string>& names, std::vector<TInventoryEntry>& chosen,
                    std::string& sError);
