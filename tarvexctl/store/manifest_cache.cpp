/*
 * Keeps manifests by exchange and run behind one mutex and hands them out as shared pointers to
 * const, so a caller can go on reading one after the cache has dropped it.
 */
#include "store/manifest_cache.h"

#include <set>

std::shared_ptr<const TManifest> CManifestCache::find(const std::string& sName,
                                                      const std::string& sRun) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto exchange = m_runs.find(sName);
    if (exchange == m_runs.end())
        return nullptr;
    auto run = exchange->second.find(sRun);
    return run == exchange->second.end() ? nullptr : run->second;
}

void CManifestCache::keep(const std::string& sName, const std::string& sRun,
                          const TManifest& manifest)
{
    // Copied before the lock is taken, so other threads do not wait for the copy.
    auto copy = std::make_shared<const TManifest>(manifest);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_runs[sName][sRun] = std::move(copy);
}

void CManifestCache::forget_others(const std::string& sName, const std::vector<std::string>& runs)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto exchange = m_runs.find(sName);
    if (exchange == m_runs.end())
        return;
    // An empty `runs` forgets every manifest of the exchange.
    std::set<std::string> listed(runs.begin(), runs.end());
    auto& kept = exchange->second;
    for (auto it = kept.begin(); it != kept.end();) {
        // erase returns the next entry, so the iterator advances only when the entry stays.
        if (listed.count(it->first) == 0)
            it = kept.erase(it);
        else
            ++it;
    }
}

size_t CManifestCache::size() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    size_t n = 0;
    for (const auto& exchange : m_runs)
        n += exchange.second.size();
    return n;
}
