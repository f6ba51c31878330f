/*
 * Finds images that earlier runs of one exchange hold, by digest, by module or by run. The
 * constructor takes one model of the exchange, and later lookups use that snapshot, not a new
 * listing. The digest index is built on the first call that needs it, while image bytes are read
 * from disk only in load and intact.
 */
#include "store/stored_images.h"

#include "store/store.h"
#include "storeformat/stored_image.h"

CStoredImages::CStoredImages(const CStore& store, const std::string& sName, std::time_t now)
    : m_store(store), m_name(sName), m_model(model_exchange(store, sName, now))
{
}

// Needs a run whose manifest was read: the pointer is used unchecked, so callers test the run
// first or start from a good image of the model.
TStoredImage CStoredImages::image_of(const TRunInfo& run, const TModuleRecord& record) const
{
    TStoredImage image;
    image.sRun = run.sRun;
    image.record = record;
    image.sPath = m_store.dir(m_name) + "/" + run.sRun + "/" + record.sFile;
    image.sAddress = run.manifest->sAddress;
    return image;
}

void CStoredImages::index_run(const TRunInfo& run)
{
    if (!run.manifest)
        return;
    for (const TModuleRecord& record : run.manifest->modules) {
        auto module = m_model.modules.find(record.nModule);
        bool fDamaged = module != m_model.modules.end() && module->second.damaged.count(run.sRun);
        // A damaged copy is skipped without erasing an entry for the same digest from an older
        // run, which stays on offer.
        if (record.outcome == EModuleOutcome::Ok && !fDamaged)
            m_byDigest[record.sSha256] = image_of(run, record);
    }
}

const TStoredImage* CStoredImages::with_digest(const std::string& sSha256)
{
    if (!m_fIndexed) {
        // Oldest first: the newest copy of each digest stays.
        for (const TRunInfo& run : m_model.runs)
            index_run(run);
        m_fIndexed = true;
    }
    auto found = m_byDigest.find(sSha256);
    return found == m_byDigest.end() ? nullptr : &found->second;
}

void CStoredImages::add_run(const std::string& sRun, const TManifest& manifest)
{
    // Called for its side effect: the index must exist before this run enters it, or a later first
    // lookup would index the older runs over it. The model is not changed, so newest_ok and in_run
    // do not see the added run.
    with_digest("");
    TRunInfo run;
    run.sRun = sRun;
    run.fReadable = true;
    run.manifest = std::make_shared<const TManifest>(manifest);
    index_run(run);
}

const TStoredImage* CStoredImages::newest_ok(int nModule)
{
    auto found = m_found.find(nModule);
    if (found != m_found.end())
        return &found->second;
    auto module = m_model.modules.find(nModule);
    if (module == m_model.modules.end() || !module->second.has_good())
        return nullptr;
    const TRunInfo& run = m_model.runs[module->second.nGoodRun];
    return &m_found.emplace(nModule, image_of(run, module->second.good)).first->second;
}

std::map<int, const TStoredImage*> CStoredImages::all_stored()
{
    std::map<int, const TStoredImage*> result;
    for (const auto& m : m_model.modules)
        if (m.second.has_good())
            result[m.first] = newest_ok(m.first);
    return result;
}

bool CStoredImages::intact(const TStoredImage& image, std::string& sDamage)
{
    TBytes bytes;
    return load(image, bytes, sDamage);
}

bool CStoredImages::load(const TStoredImage& image, TBytes& bytes, std::string& sDamage)
{
    std::string sSha256;
    // The directory is cut from the path, as the loader takes the file's name from the record.
    size_t nSlash = image.sPath.rfind('/');
    return load_stored_image(image.sPath.substr(0, nSlash), image.record, bytes, sSha256, sDamage);
}

bool CStoredImages::in_run(const std::string& sRun, std::map<int, TStoredImage>& images,
                           std::string& sError)
{
    images.clear();
    int nRun = m_model.find_run(sRun);
    if (nRun < 0) {
        sError = "no run " + sRun + " of " + m_name + " in " + m_store.root();
        return false;
    }
    const TRunInfo& run = m_model.runs[nRun];
    if (!run.fReadable) {
        sError = run.sError;
        return false;
    }
    // Damage marks are not consulted here, unlike in index_run; callers learn of damage by loading
    // the image.
    for (const TModuleRecord& record : run.manifest->modules)
        if (record.outcome == EModuleOutcome::Ok)
            images[record.nModule] = image_of(run, record);
    return true;
}

std::map<std::string, std::string> CStoredImages::unread_before(const std::string& sRun)
{
    // Newer runs than `sRun`, and the one "latest" names.
    std::map<std::string, std::string> unread;
    int nRun = m_model.find_run(sRun);
    for (size_t i = 0; i < m_model.runs.size(); ++i) {
        const TRunInfo& run = m_model.runs[i];
        // The cast keeps the comparison signed. When `sRun` is unknown nRun is negative, so every
        // unreadable run is reported; compared as unsigned, it would become huge and match none.
        if (!run.fReadable && (static_cast<int>(i) > nRun || run.fLatest))
            unread[run.sRun] = run.sError;
    }
    return unread;
}
