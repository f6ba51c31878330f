// Manifests kept in memory for a long-lived reader of the store (tarvexctl
// serve). A published run never changes, so its manifest is read once; the
// runs an exchange no longer lists (pruned) are forgotten when its runs are
// listed again. Shared by the threads of one reader.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "storeformat/manifest.h"

class CManifestCache
{
  public:
    // The manifest kept of run `sRun` of exchange `sName`; nullptr when none is.
    std::shared_ptr<const TManifest> find(const std::string& sName, const std::string& sRun) const;
    void keep(const std::string& sName, const std::string& sRun, const TManifest& manifest);
    // Forgets the runs of `sName` that are not in `runs`.
    void forget_others(const std::string& sName, const std::vector<std::string>& runs);
    // Manifests kept, of all exchanges.
    size_t size() const;

  private:
    mutable std::mutex m_mutex;
    std::map<std::string, std::map<std::string, std::shared_ptr<const TManifest>>> m_runs;
};
