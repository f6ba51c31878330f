// Fuzz target: the manifest reader on arbitrary bytes. It refuses with a
// reason or gives a manifest that writes back to JSON which reads back to
// the same manifest; every image it names is its module's own file.
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "storeformat/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    TManifest manifest;
    std::string sError;
    if (!manifest_from_json(text, manifest, sError)) {
        FUZZ_CHECK(!sError.empty());
        return 0;
    }
    for (const TModuleRecord& m : manifest.modules) {
        FUZZ_CHECK(m.nModule >= 0 && m.nModule <= 254);
        if (m.outcome == EModuleOutcome::Ok) {
            FUZZ_CHECK(m.sFile == module_file_name(m.nModule));
            FUZZ_CHECK(m.sSha256.size() == 64 && m.nSize <= 0x80000);
        }
    }
    FUZZ_CHECK(manifest.count_ok() + manifest.count_failed() == manifest.modules.size());
    std::string written = manifest_to_json(manifest);
    TManifest back;
    FUZZ_CHECK(manifest_from_json(written, back, sError));
    FUZZ_CHECK(manifest_to_json(back) == written);
    return 0;
}
