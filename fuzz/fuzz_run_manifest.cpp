// Fuzz target: kelmosim's reader of a backup run's manifest (the store's
// codec, then the listing data taken as tarvex lists them) on arbitrary
// bytes. It refuses with a reason, or gives modules numbered 0 to 254, each
// once, whose stored images are their own files with a size and a digest of
// the right form, and whose listing data name a type tarvex lists (or the
// code the run recorded).
#include <cstdint>
#include <cstdio>
#include <set>
#include <string>

#include "from_run.h"
#include "fuzz_check.h"

namespace {

bool is_lower_hex(const std::string& text)
{
    return text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    TRunManifest manifest;
    std::string sError;
    if (!run_manifest_from_json(text, manifest, sError)) {
        FUZZ_CHECK(!sError.empty());
        return 0;
    }
    std::set<int> numbers;
    for (const TRunModule& m : manifest.modules) {
        FUZZ_CHECK(m.nNum >= 0 && m.nNum <= 254);
        FUZZ_CHECK(numbers.insert(m.nNum).second);
        FUZZ_CHECK(!m.sOutcome.empty());
        FUZZ_CHECK(!m.fListed || m.nType <= 5 || m.nType == m.record.nTypeCode);
        if (!m.ok())
            continue;
        char file[32];
        std::snprintf(file, sizeof file, "module-%02d.bin", m.nNum);
        FUZZ_CHECK(m.record.sFile == file);
        FUZZ_CHECK(m.record.sSha256.size() == 64 && is_lower_hex(m.record.sSha256));
        FUZZ_CHECK(m.record.nSize <= 0x80000 && m.record.nControlSum <= 0xFFFF);
    }
    return 0;
}
