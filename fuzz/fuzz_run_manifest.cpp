// Fuzz target: kelmosim's reader of a backup run's manifest, and the JSON
// reader under it, on arbitrary bytes. The JSON reader refuses with the
// line and column, or gives a value within its limits that, written back
// as JSON by the writer below, reads back to the same value. The manifest
// reader refuses with a reason, or gives modules numbered 0 to 254, each
// once, whose stored images are their own files with a size and a digest
// of the right form.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <set>
#include <string>

#include "from_run.h"
#include "fuzz_check.h"
#include "json_reader.h"

namespace {

// JSON text of `text`: the quote, the backslash and control characters
// escaped, every other byte as it is (the reader took it as UTF-8).
std::string written_string(const std::string& text)
{
    std::string out = "\"";
    for (char c : text) {
        unsigned char b = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (b < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", b);
            out += escape;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string written(const TJsonValue& value)
{
    switch (value.kind) {
    case TJsonValue::Null:
        return "null";
    case TJsonValue::False:
        return "false";
    case TJsonValue::True:
        return "true";
    case TJsonValue::Number:
        return value.sText;
    case TJsonValue::String:
        return written_string(value.sText);
    case TJsonValue::Array: {
        std::string out = "[";
        for (size_t i = 0; i < value.items.size(); ++i)
            out += (i > 0 ? "," : "") + written(value.items[i]);
        return out + "]";
    }
    case TJsonValue::Object: {
        std::string out = "{";
        for (size_t i = 0; i < value.members.size(); ++i)
            out += (i > 0 ? "," : "") + written_string(value.members[i].first) + ":" +
                   written(value.members[i].second);
        return out + "}";
    }
    }
    return "";
}

// Nesting depth of arrays and objects: 0 for a scalar.
int depth(const TJsonValue& value)
{
    int nDeepest = 0;
    for (const TJsonValue& item : value.items)
        nDeepest = std::max(nDeepest, depth(item));
    for (const auto& member : value.members)
        nDeepest = std::max(nDeepest, depth(member.second));
    bool fNested = value.kind == TJsonValue::Array || value.kind == TJsonValue::Object;
    return nDeepest + (fNested ? 1 : 0);
}

bool is_lower_hex(const std::string& text)
{
    return text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    TJsonValue value;
    std::string sError;
    if (!parse_json(text, value, sError)) {
        FUZZ_CHECK(sError.compare(0, 5, "line ") == 0 ||
                   sError.compare(0, 12, "larger than ") == 0);
    } else {
        FUZZ_CHECK(sError.empty());
        FUZZ_CHECK(depth(value) <= Json_MaxDepth);
        std::string again = written(value);
        TJsonValue back;
        FUZZ_CHECK(parse_json(again, back, sError));
        FUZZ_CHECK(written(back) == again);
    }

    TRunManifest manifest;
    sError.clear();
    if (!run_manifest_from_json(text, manifest, sError)) {
        FUZZ_CHECK(!sError.empty());
        return 0;
    }
    std::set<int> numbers;
    for (const TRunModule& m : manifest.modules) {
        FUZZ_CHECK(m.nNum >= 0 && m.nNum <= 254);
        FUZZ_CHECK(numbers.insert(m.nNum).second);
        FUZZ_CHECK(!m.sOutcome.empty());
        if (!m.ok())
            continue;
        char file[32];
        std::snprintf(file, sizeof file, "module-%02d.bin", m.nNum);
        FUZZ_CHECK(m.sFile == file);
        FUZZ_CHECK(m.sSha256.size() == 64 && is_lower_hex(m.sSha256));
        FUZZ_CHECK(m.nSize <= 0x80000 && m.nControlSum <= 0xFFFF);
    }
    return 0;
}
