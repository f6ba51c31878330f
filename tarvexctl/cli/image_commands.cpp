// tarvexctl image show | check | diff: offline inspection of image files.
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>

#include "cli/commands.h"
#include "image/image.h"
#include "image/image_report.h"

namespace {

// Loads image files from disk, has them inspected and prints the findings as text or JSON.
// add_image_commands registers show, check and diff; their callbacks run during parsing and leave
// the result in ctl.outcome, which main turns into the exit status. Show and check go through
// load_and_inspect, so an unreadable file becomes a report like any other and the remaining files
// are still handled. Diff works on the raw bytes instead and stops at the first file it cannot
// load.
std::string hex_text(uint64_t value, int width)
{
    char text[32];
    // The width is a minimum, padded with zeros: 0x1F at width 4 gives 0x001F. The cast makes the
    // argument match %llX on platforms where uint64_t is another type.
    std::snprintf(text, sizeof text, "0x%0*llX", width, static_cast<unsigned long long>(value));
    return text;
}

void print_report(const std::string& file, const TImageReport& r)
{
    // The name goes through std::cout and the rest through printf; they come out in order only
    // while the two stay synchronised, which is the default.
    std::cout << file << ":\n";
    if (r.fHeader) {
        for (const auto& field : image_header_fields(r.head)) {
            // The stored sum gets a longer label to tell it from the computed one printed below.
            // "control sum computed" is exactly 20 characters, the column's width.
            std::string name = field.first == "control sum" ? "control sum stored" : field.first;
            std::printf("  %-20s %s\n", name.c_str(), field.second.c_str());
        }
        // The temporary string from hex_text lives until the printf statement ends, so its c_str()
        // stays valid for the call.
        std::printf("  %-20s %s\n", "control sum computed",
                    r.fSumComputed ? hex_text(r.nComputedSum, 4).c_str()
                                   : "(not computable: size field or file length)");
        std::printf("  %-20s %llu bytes, size field %u\n", "file length",
                    static_cast<unsigned long long>(r.nLength), r.head.size);
    } else {
        std::printf("  %-20s %llu bytes\n", "file length",
                    static_cast<unsigned long long>(r.nLength));
    }
    std::printf("  %-20s %s\n", "verdict", verdict_text(r).c_str());
    std::fflush(stdout);
}

// Loads and inspects one file; a file that cannot be read gives a report
// with that reason as its one fault.
TImageReport load_and_inspect(const std::string& file)
{
    TBytes bytes;
    std::string sError;
    if (!load_file(file, bytes, sError)) {
        TImageReport r;
        r.faults.push_back("cannot read: " + sError);
        return r;
    }
    return inspect_image(bytes);
}

// One invalid file among many decides the status: the outcome moves from Ok to ImageInvalid and a
// later valid file does not reset it.
EOutcome run_show(const std::vector<std::string>& files, bool fJson)
{
    EOutcome outcome = EOutcome::Ok;
    nlohmann::ordered_json all = nlohmann::ordered_json::array();
    for (const std::string& file : files) {
        TImageReport r = load_and_inspect(file);
        if (!r.fValid)
            outcome = EOutcome::ImageInvalid;
        // JSON objects are gathered so that the output is one array, even for a single file; text
        // reports are printed as each file is done.
        if (fJson)
            all.push_back(image_report_json(file, r));
        else
            print_report(file, r);
    }
    if (fJson)
        std::cout << all.dump(2) << std::endl;
    return outcome;
}

EOutcome run_check(const std::vector<std::string>& files)
{
    EOutcome outcome = EOutcome::Ok;
    for (const std::string& file : files) {
        TImageReport r = load_and_inspect(file);
        if (!r.fValid)
            outcome = EOutcome::ImageInvalid;
        std::cout << file << ": " << verdict_text(r) << "\n";
    }
    std::cout.flush();
    return outcome;
}

// Validity plays no part here: two equal copies of an invalid image give Ok, and ImageInvalid
// stands for a file that could not be loaded.
EOutcome run_diff(const std::string& a, const std::string& b)
{
    TBytes bytesA;
    TBytes bytesB;
    std::string sError;
    if (!load_file(a, bytesA, sError)) {
        print_error(a + ": " + sError);
        return EOutcome::ImageInvalid;
    }
    if (!load_file(b, bytesB, sError)) {
        print_error(b + ": " + sError);
        return EOutcome::ImageInvalid;
    }
    std::cout << image_diff_text(bytesA, bytesB) << std::flush;
    return bytesA == bytesB ? EOutcome::Ok : EOutcome::Differ;
}

} // namespace

void add_image_commands(CLI::App& app, TCtlOptions& ctl)
{
    CLI::App* image = app.add_subcommand("image", "inspect configuration image files offline");
    image->require_subcommand(1);

    // The callbacks run after this function has returned, so the option targets are shared and
    // each callback's copy of the pointer keeps them alive. ctl is captured by reference and must
    // outlive the parse.
    auto files = std::make_shared<std::vector<std::string>>();
    auto fJson = std::make_shared<bool>(false);
    CLI::App* show = image->add_subcommand(
        "show", "every header field, the file's length against its size field, and a verdict");
    show->add_option("FILE", *files, "image files")->required();
    show->add_flag("--json", *fJson, "print the same as a JSON array, one object per file");
    show->callback([&ctl, files, fJson] { ctl.outcome = run_show(*files, *fJson); });

    auto checkFiles = std::make_shared<std::vector<std::string>>();
    CLI::App* check = image->add_subcommand(
        "check", "one line per file, 'FILE: ok' or 'FILE: REASON'; status 0 when all are valid");
    check->add_option("FILE", *checkFiles, "image files")->required();
    check->callback([&ctl, checkFiles] { ctl.outcome = run_check(*checkFiles); });

    auto pair = std::make_shared<std::vector<std::string>>();
    CLI::App* diff = image->add_subcommand(
        "diff", "'identical', or the header fields and byte ranges that differ; status 0 / 1 "
                "like cmp");
    // expected(2) is what makes the indexes 0 and 1 in the callback valid.
    diff->add_option("FILES", *pair, "A B: the two image files")->required()->expected(2);
    diff->callback([&ctl, pair] { ctl.outcome = run_diff((*pair)[0], (*pair)[1]); });
}
