// tarvexctl shards: which shard of a split fleet backs up each exchange.
#include <algorithm>
#include <iostream>

#include <nlohmann/json.hpp>

#include "cli/commands.h"
#include "fleet/inventory.h"
#include "fleet/shards.h"

namespace {

// tarvexctl shards: which shard backs up each exchange, before a change of
// the inventory or of the number of shards. Reads the inventory's names
// only: no password file and no address is looked at.
EOutcome run_shards(const std::string& sInventory, int nCountArg, const std::string& sShard,
                    bool fJson)
{
    // 0 means no single shard was asked for. A parsed --shard makes it 1 or more, and the loop
    // below filters by it.
    int nIndex = 0;
    int nCount = nCountArg;
    if (!sShard.empty()) {
        if (!parse_shard(sShard, nIndex, nCount)) {
            print_error("--shard wants I/N (or I-N) with 1 <= I <= N, not '" + sShard + "'");
            return EOutcome::Usage;
        }
        // With --shard alone nCountArg is 0 and the count comes from the option. Given both ways,
        // the counts must agree: `5 --shard 2/5` passes, `4 --shard 2/5` is refused.
        if (nCountArg != 0 && nCountArg != nCount) {
            print_error("--shard " + sShard + " is not one of " + std::to_string(nCountArg) +
                        " shards");
            return EOutcome::Usage;
        }
    }
    // Only a call with neither N nor --shard gets here with 0, since the option's range check
    // refuses a typed 0.
    if (nCount == 0) {
        print_error("shards wants the number of shards N, or --shard I/N");
        return EOutcome::Usage;
    }
    std::string text;
    std::string sError;
    if (!read_inventory_file(sInventory, text, sError)) {
        print_error(sError);
        return EOutcome::InventoryInvalid;
    }
    std::vector<TInventoryEntry> all;
    std::vector<std::string> errors;
    if (!parse_inventory(text, sInventory, all, errors)) {
        for (const std::string& e : errors)
            print_error(e);
        print_error("inventory refused");
        return EOutcome::InventoryInvalid;
    }
    // The length of "EXCHANGE". Starting there keeps the unsigned `nWidth - 8` below from wrapping
    // when every name is shorter. With a longest name of 11, the heading gets 5 blanks and a name
    // of 9 gets 4, so both columns line up.
    size_t nWidth = 8;
    for (const TInventoryEntry& e : all)
        nWidth = std::max(nWidth, e.sName.size());
    // Made an array at once: with no exchange to show, the JSON then has `[]` where a default
    // value would give `null`.
    nlohmann::json list = nlohmann::json::array();
    std::string table = "EXCHANGE" + std::string(nWidth - 8 + 2, ' ') + "SHARD\n";
    for (const TInventoryEntry& e : all) {
        int nShard = shard_of(e.sName, nCount);
        if (nIndex != 0 && nShard != nIndex)
            continue;
        list.push_back({{"name", e.sName}, {"shard", nShard}});
        table += e.sName + std::string(nWidth - e.sName.size() + 2, ' ') + std::to_string(nShard) +
                 "/" + std::to_string(nCount) + "\n";
    }
    if (fJson)
        std::cout << nlohmann::json({{"shards", nCount}, {"exchanges", list}}).dump(2) << "\n";
    else
        std::cout << table;
    // Flushed before the stream is tested, because a failed write, such as to a full disk, may
    // show only when the buffer goes out.
    std::cout << std::flush;
    return std::cout ? EOutcome::Ok : EOutcome::LocalError;
}

} // namespace

void add_shards_command(CLI::App& app, TCtlOptions& ctl)
{
    // The callback runs during parsing, after this function has returned, so the values live in
    // shared pointers that the callback holds too. `ctl` is held by reference and has to outlive
    // the parsing.
    auto shardInventory = std::make_shared<std::string>();
    auto shardCount = std::make_shared<int>(0);
    auto shardOne = std::make_shared<std::string>();
    auto fShardsJson = std::make_shared<bool>(false);
    CLI::App* shards = app.add_subcommand(
        "shards", "which of N shards backs up each exchange of an inventory (backup --shard I/N)");
    shards
        ->add_option("--inventory", *shardInventory,
                     "the inventory of tarvexctl backup; only its names are read")
        ->type_name("FILE")
        ->required();
    // Not marked required, because --shard can bring the count. Left out, it stays 0.
    shards->add_option("N", *shardCount, "the number of shards, 1 to 100000")
        ->check(CLI::Range(1, 100000));
    shards->add_option("--shard", *shardOne, "only the exchanges of shard I of N (I-N alike)")
        ->type_name("I/N");
    shards->add_flag("--json", *fShardsJson, "print JSON");
    shards->callback([&ctl, shardInventory, shardCount, shardOne, fShardsJson] {
        ctl.outcome = run_shards(*shardInventory, *shardCount, *shardOne, *fShardsJson);
    });
}
