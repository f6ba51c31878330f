// kelmosim started as an exchange a backup run recorded (--from-run): its
// reader of a run's manifest in-process, then
// the simulator against a small store written here and against one that
// tarvexctl backup wrote, with tarvex listing, reading and writing.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "cfg.h"
#include "from_run.h"
#include "harness.h"
#include "module.h"
#include "storeformat/digest.h"

namespace fs = std::filesystem;

namespace {

// Feeds recorded backup runs, sound and damaged, to the manifest and path parsers and to a running
// kelmosim, and checks what is served or refused. The parser tests are tables of input and
// expected error text. The simulator tests build a store with Fixture, which writes three runs
// through write_run from images made by stored_image, then compare what tarvex lists and reads
// with the images the fixture still holds. Where a test takes a snapshot, it does so once the
// store is ready and before the simulator starts, and compares again after it ends. The last test
// closes the circle by backing up a simulator that serves a backup.
typedef std::vector<uint8_t> Bytes;

const double nRunLimit = 60; // seconds a tarvex run may take
const std::string sOk = "BINARYMODE_OK\n";

// --- In-process: the readers ----------------------------------------------

// A manifest's module entry as the backup writes it, with `extra` members
// (or, where `extra` names a member already there, in its place).
std::string module_entry(const std::map<std::string, std::string>& extra = {})
{
    // The values are raw JSON text pasted in unescaped, so a string has to bring its own quotes:
    // "\"OK\"" gives a JSON string, "5" a number. This lets a case write forms such as 5.0 or -1
    // that a JSON library might normalise.
    std::map<std::string, std::string> fields = {
        {"module", "5"},
        {"type", "\"RQ-1\""},
        {"version", "\"1.02.03\""},
        {"config_time", "\"2009-03-14T15:26:53\""},
        {"status", "\"OK\""},
        {"outcome", "\"ok\""},
        {"attempts", "1"},
        {"file", "\"module-05.bin\""},
        {"size", "241"},
        {"control_sum", "17000"},
        {"sha256", "\"" + std::string(64, 'a') + "\""},
        {"changed", "true"},
        {"carried_over", "false"},
    };
    // An empty value removes the member, which is how the cases for a missing type or sha256 are
    // made. An empty JSON string is therefore passed as "\"\"", as the "outcome empty" case does.
    for (const auto& entry : extra) {
        if (entry.second.empty())
            fields.erase(entry.first);
        else
            fields[entry.first] = entry.second;
    }
    std::string text = "{";
    // The map yields its members in alphabetical order, not in the order written above, so a
    // reader that relied on member order would fail here. While the text is still just "{" its
    // size is 1 and no comma is put before the first member.
    for (const auto& entry : fields)
        text += (text.size() > 1 ? ", \"" : "\"") + entry.first + "\": " + entry.second;
    return text + "}";
}

// Wraps ready-made entries in the run's outer object. All three arguments are JSON text: the
// listing error needs its own quotes unless it is null, and the format can be set to 2 to get a
// manifest that must be refused.
std::string manifest_text(const std::string& sModules, const std::string& sListingError = "null",
                          const std::string& sFormat = "1")
{
    return "{\"format\": " + sFormat +
           ", \"exchange\": \"north-1\", \"address\": \"127.0.0.1:10001\", \"run\": "
           "\"20261214T020005Z\", \"started\": \"2026-12-14T02:00:05Z\", \"finished\": "
           "\"2026-12-14T02:00:09Z\", \"changed_only\": false, \"listing_error\": " +
           sListingError + ", \"modules\": [" + sModules + "]}";
}

// Runs the reader over a table that changes one thing at a time in an otherwise good manifest,
// then reads the good one again to check the values that came out. The expected errors are
// fragments, found anywhere in the message, so a case can leave out the "module entry N" prefix.
TEST(FromRunReaders, ManifestFieldsTakenOrRefused)
{
    struct Case {
        const char* sName;
        std::string text;
        std::string sError; // empty: accepted
    };
    // An entry for a module absent from the listing: type, version and status are empty and there
    // is no file, size, control sum or digest. It must be accepted in this form, although the same
    // gaps in an entry with outcome "ok" are errors.
    const std::string sNotListed = "{\"module\": 9, \"type\": \"\", \"version\": \"\", "
                                   "\"config_time\": null, \"status\": \"\", \"outcome\": "
                                   "\"not listed\", \"attempts\": 0, \"reason\": \"x\"}";
    // Several cases sit right at a limit: 255 is one past the highest module number, 524289 one
    // past the largest size, 65536 one past a 16-bit control sum. Version 6.55.36 reads as 6*10000
    // + 55*100 + 36 = 65536, also one too many. Time fields are bounded by 255 and not by the
    // calendar, so month 13 with day 140 passes and day 256 does not. The column in "not JSON" is
    // 14 because the text ends after 13 characters.
    const Case cases[] = {
        {"whole", manifest_text(module_entry() + ", " + sNotListed), ""},
        {"an outcome no backup writes", manifest_text(module_entry({{"outcome", "\"missing\""}})),
         "\"outcome\" is not a known outcome"},
        {"a field added later", manifest_text(module_entry({{"retired", "false"}})), ""},
        {"not JSON", "{\"format\": 1,", "not valid JSON at line 1, column 14"},
        {"not an object", "[]", "not a JSON object"},
        {"another format", manifest_text("", "null", "2"), "format 2, this program reads format 1"},
        {"no modules", "{\"format\": 1, \"listing_error\": null}", "no \""},
        {"modules not an array", manifest_text("").replace(manifest_text("").find("["), 2, "{}"),
         "\"modules\" is not an array"},
        {"listing error a number", manifest_text("", "1"), "\"listing_error\" is not a string"},
        {"entry not an object", manifest_text("5"), "module entry 0: not an object"},
        {"module 255", manifest_text(module_entry({{"module", "255"}})),
         "module entry 0: \"module\" is not a number from 0 to 254"},
        {"module -1", manifest_text(module_entry({{"module", "-1"}})), "\"module\" is not"},
        {"module 5.0", manifest_text(module_entry({{"module", "5.0"}})), "\"module\" is not"},
        {"module twice", manifest_text(module_entry() + ", " + module_entry()),
         "module entry 1: module 5 is given twice"},
        {"unknown type", manifest_text(module_entry({{"type", "\"RQ-3\""}})),
         "\"type\" is not a module type tarvex lists"},
        {"version past 65535", manifest_text(module_entry({{"version", "\"6.55.36\""}})),
         "\"version\" is not a version as tarvex lists it"},
        {"version form", manifest_text(module_entry({{"version", "\"1.2.3\""}})),
         "\"version\" is not"},
        {"time form", manifest_text(module_entry({{"config_time", "\"2009-03-14 15:26:53\""}})),
         "\"config_time\" is not a time stamp as tarvex lists it, or null"},
        {"time before 2000",
         manifest_text(module_entry({{"config_time", "\"1999-03-14T15:26:53\""}})),
         "\"config_time\" is not"},
        {"time field of three digits",
         manifest_text(module_entry({{"config_time", "\"2009-13-140T15:26:53\""}})), ""},
        {"time field past 255",
         manifest_text(module_entry({{"config_time", "\"2009-13-256T15:26:53\""}})),
         "\"config_time\" is not"},
        {"status", manifest_text(module_entry({{"status", "\"BAD\""}})),
         "\"status\" is not \"OK\" or \"IGN\""},
        {"type missing", manifest_text(module_entry({{"type", ""}})),
         "module entry 0: no \"type\""},
        {"outcome empty", manifest_text(module_entry({{"outcome", "\"\""}})),
         "\"outcome\" is not a known outcome"},
        {"file of another module", manifest_text(module_entry({{"file", "\"module-06.bin\""}})),
         "\"file\" is not \"module-05.bin\""},
        {"file out of the run", manifest_text(module_entry({{"file", "\"../x/module-05.bin\""}})),
         "\"file\" is not \"module-05.bin\""},
        {"size past the largest image", manifest_text(module_entry({{"size", "524289"}})),
         "\"size\" is not a number from 0 to 524288"},
        {"control sum past 16 bits", manifest_text(module_entry({{"control_sum", "65536"}})),
         "\"control_sum\" is not"},
        {"sha256 upper case",
         manifest_text(module_entry({{"sha256", "\"" + std::string(64, 'A') + "\""}})),
         "\"sha256\" is not 64 lower-case hex digits"},
        {"sha256 short", manifest_text(module_entry({{"sha256", "\"abc\""}})), "\"sha256\" is not"},
        {"no sha256", manifest_text(module_entry({{"sha256", ""}})), "no \"sha256\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sName);
        // A fresh manifest for each case, so that modules read by an earlier case cannot be taken
        // for duplicates or hide a field that was not set.
        TRunManifest manifest;
        std::string sError;
        bool fOk = run_manifest_from_json(c.text, manifest, sError);
        if (c.sError.empty()) {
            EXPECT_TRUE(fOk) << sError;
        } else {
            EXPECT_FALSE(fOk);
            EXPECT_NE(sError.find(c.sError), std::string::npos) << sError;
        }
    }
    TRunManifest manifest;
    std::string sError;
    // An ASSERT, since the checks below index into the modules and would run past the end if the
    // reader had failed; the size check after it guards the same thing.
    ASSERT_TRUE(run_manifest_from_json(manifest_text(module_entry() + ", " + sNotListed), manifest,
                                       sError));
    ASSERT_EQ(manifest.modules.size(), 2u);
    const TRunModule& m = manifest.modules[0];
    EXPECT_TRUE(m.fListed && m.ok());
    EXPECT_EQ(m.nNum, 5);
    EXPECT_EQ(m.nType, 2);
    // Version "1.02.03" is held as one number, 1*10000 + 2*100 + 3 = 10203.
    EXPECT_EQ(m.nVersion, 10203);
    TClock clock;
    ASSERT_TRUE(parse_clock("2009-03-14T15:26:53", clock));
    // The expected time comes from parse_clock and is compared byte by byte, so the test does not
    // depend on how the fields are laid out in TClock.
    EXPECT_EQ(std::memcmp(&m.time, &clock, sizeof clock), 0);
    EXPECT_EQ(m.nStatus, 0);
    EXPECT_EQ(m.record.sFile, "module-05.bin");
    EXPECT_EQ(m.record.nSize, 241u);
    EXPECT_EQ(m.record.nControlSum, 17000u);
    const TRunModule& n = manifest.modules[1];
    // Both flags must be false: the entry is kept in the list with its outcome, but it is neither
    // a listed module nor one with a stored image.
    EXPECT_FALSE(n.fListed || n.ok());
    EXPECT_EQ(n.sOutcome, "not listed");
}

// Checks that the last path component is taken as a run only when it has the form of a run name;
// otherwise it is the exchange. "20261214T020005" lacks the final Z and so becomes an exchange of
// that name inside /var/b/north-1. "latest" gives the same empty run as naming no run, and
// trailing or doubled slashes change nothing. A run name or "latest" with no exchange before it is
// refused.
TEST(FromRunReaders, PlaceSplitIntoExchangeAndRun)
{
    struct Case {
        const char* sArg;
        const char* sStore;
        const char* sExchangeDir;
        const char* sRun; // nullptr: refused
    };
    const Case cases[] = {
        {"/var/b/north-1", "/var/b", "/var/b/north-1", ""},
        {"/var/b/north-1/", "/var/b", "/var/b/north-1", ""},
        {"/var/b/north-1/latest", "/var/b", "/var/b/north-1", ""},
        {"/var/b/north-1/20261214T020005Z", "/var/b", "/var/b/north-1", "20261214T020005Z"},
        {"b/north-1//2026-12-14T02:00:05Z.2/", "b", "b/north-1", "2026-12-14T02:00:05Z.2"},
        {"north-1", ".", "north-1", ""},
        {"/north-1", "/", "/north-1", ""},
        {"/var/b/north-1/20261214T020005", "/var/b/north-1", "/var/b/north-1/20261214T020005", ""},
        {"", nullptr, nullptr, nullptr},
        {"/", nullptr, nullptr, nullptr},
        {"20261214T020005Z", nullptr, nullptr, nullptr},
        {"/latest", nullptr, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        TRunPlace place;
        std::string sError;
        bool fOk = parse_run_place(c.sArg, place, sError);
        EXPECT_EQ(fOk, c.sRun != nullptr) << c.sArg << ": " << sError;
        // Stops before the comparisons when either side says refused. The expected strings of a
        // refused case are null pointers, and comparing a std::string with a null pointer is
        // undefined.
        if (!fOk || c.sRun == nullptr)
            continue;
        EXPECT_EQ(place.sStore, c.sStore) << c.sArg;
        EXPECT_EQ(place.sExchangeDir, c.sExchangeDir) << c.sArg;
        EXPECT_EQ(place.sRun, c.sRun) << c.sArg;
    }
}

// --- A store written here ---------------------------------------------------

// An image of `size` bytes whose body depends on `seed`, with time stamp
// `sTime` (or absent) in its header.
Bytes stored_image(uint32_t size, uint8_t seed, const std::string& sTime = "absent")
{
    Bytes image = make_image(size, Image_LengthIsSize, seed);
    TClock clock;
    EXPECT_TRUE(parse_clock(sTime, clock));
    std::memcpy(&image[31], &clock, sizeof clock);
    // Has to come after the time stamp is copied in, because that changes bytes the control sum
    // was computed over.
    set_control_sum(image.data(), size);
    return image;
}

// One module of a fixture run, as the backup records it.
struct StoredModule {
    int num;
    std::string sType; // empty: not in the listing (and the next three empty too)
    std::string sVersion;
    std::string sTime; // empty: absent
    std::string sStatus;
    std::string sOutcome;
    Bytes image; // outcome "ok"
};

// Gives null for empty text, the way a manifest marks an absent time stamp or a listing that did
// not fail. Nothing is escaped, so the text must hold no quotes or backslashes.
std::string json_text(const std::string& text)
{
    return text.empty() ? "null" : "\"" + text + "\"";
}

// Writes run `sRun` of the exchange directory as the backup publishes one:
// manifest.json and the image of every module stored "ok".
void write_run(const std::string& sExchangeDir, const std::string& sRun,
               const std::vector<StoredModule>& modules, const std::string& sListingError = "")
{
    std::string sRunDir = sExchangeDir + "/" + sRun;
    fs::create_directories(sRunDir);
    std::string sModules;
    for (const StoredModule& m : modules) {
        char file[32];
        // Pads to two digits, so module 5 becomes module-05.bin, the one name the manifest reader
        // accepts for that module.
        std::snprintf(file, sizeof file, "module-%02d.bin", m.num);
        std::string entry = "    {\n      \"module\": " + std::to_string(m.num) +
                            ",\n      \"type\": \"" + m.sType + "\",\n      \"version\": \"" +
                            m.sVersion + "\",\n      \"config_time\": " + json_text(m.sTime) +
                            ",\n      \"status\": \"" + m.sStatus + "\",\n      \"outcome\": \"" +
                            m.sOutcome + "\",\n      \"attempts\": 1";
        // Only a stored module gets a file and the members describing it. Size, control sum and
        // digest are computed from the image itself, so a fixture run is consistent until a test
        // damages it on purpose.
        if (m.sOutcome == "ok") {
            write_file(sRunDir + "/" + file, m.image);
            entry += ",\n      \"file\": \"" + std::string(file) +
                     "\",\n      \"size\": " + std::to_string(m.image.size()) +
                     ",\n      \"control_sum\": " + std::to_string(get_word_le(&m.image[39])) +
                     ",\n      \"sha256\": \"" + sha256_hex(m.image.data(), m.image.size()) +
                     "\",\n      \"changed\": true,\n      \"carried_over\": false";
        } else {
            entry += ",\n      \"reason\": \"no reply after 3 attempts\"";
        }
        sModules += (sModules.empty() ? "" : ",\n") + entry + "\n    }";
    }
    std::string text =
        "{\n  \"format\": 1,\n  \"exchange\": \"north-1\",\n  \"address\": "
        "\"127.0.0.1:10001\",\n  \"run\": \"" +
        sRun +
        "\",\n  \"started\": \"2026-12-14T02:00:05Z\",\n  \"finished\": "
        "\"2026-12-14T02:00:09Z\",\n  \"changed_only\": false,\n  \"listing_error\": " +
        json_text(sListingError) + ",\n  \"modules\": [\n" + sModules + "\n  ]\n}\n";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement
    // and is complete before a simulator or a snapshot reads it.
    std::ofstream(sRunDir + "/manifest.json") << text;
}

// The names are chosen so that sorting by name gives the wrong order. The two share "2026", then
// '-' sorts before '1', which puts 2026-12-13T02:00:05Z ahead of 20261201T020005Z although it is
// twelve days later. Code that picked the newest earlier run by name would choose the wrong one.
const char sOldRun[] = "20261201T020005Z";
const char sEarlierRun[] = "2026-12-13T02:00:05Z";
const char sLastRun[] = "20261214T020005Z";

// Exchange north-1 in three runs. The last one, which "latest" names: module
// 1 stored; 5 failed, stored in both earlier runs (the newest of them,
// written in the older form of names, gives its image); 9 failed and never
// stored; 17 missing from the listing, stored before; 30 missing, never
// stored. Beside them a staging directory and a directory that is no run,
// with damaged manifests: they are not runs.
struct Fixture {
    // Declared first because the paths below are built from it in declaration order, and so that
    // the directory outlives the other members.
    TempDir dir;
    std::string store = dir.file("store");
    std::string exchange = store + "/north-1";
    Bytes a1 = stored_image(300, 11, "2026-12-01T10:00:00");
    Bytes a5 = stored_image(2000, 15, "2026-11-20T08:00:00");
    Bytes a17 = stored_image(500, 17);
    Bytes b1 = stored_image(320, 21, "2026-12-13T22:00:00");
    // The older image of module 5, one byte shorter than a5 and with another seed, so serving the
    // wrong one of the two shows up in the comparison.
    Bytes z5 = stored_image(1999, 95, "2026-11-01T08:00:00");

    Fixture()
    {
        write_run(exchange, sOldRun,
                  {{5, "RQ-2", "3.14.00", "2026-11-01T08:00:00", "IGN", "ok", z5}});
        write_run(exchange, sEarlierRun,
                  {{1, "KRT", "1.02.03", "2026-12-01T10:00:00", "OK", "ok", a1},
                   {5, "RQ-2", "3.15.00", "2026-11-20T08:00:00", "IGN", "ok", a5},
                   {17, "DGLN", "1.00.00", "", "OK", "ok", a17}});
        // Module 5 has a newer time here than the image stored for it in the earlier run. That
        // tells apart the two sources the simulator must combine: the listing from this run, the
        // image from the earlier one.
        write_run(exchange, sLastRun,
                  {{1, "KRT", "1.02.03", "2026-12-13T22:00:00", "OK", "ok", b1},
                   {5, "RQ-2", "3.15.00", "2026-12-10T09:30:00", "IGN", "transfer failed", {}},
                   {9, "T906", "2.00.00", "2026-12-12T12:00:00", "OK", "no reply", {}},
                   {17, "", "", "", "", "not listed", {}},
                   {30, "", "", "", "", "not listed", {}}});
        // The target is a bare run name, which the system resolves relative to the exchange
        // directory holding the link.
        EXPECT_EQ(0, symlink(sLastRun, (exchange + "/latest").c_str()));
        // The second decoy begins like a run later than the last one. If it were taken for a run,
        // the range of runs quoted in the error messages would end at it, or its manifest "{"
        // would be reported as broken.
        for (const char* sDecoy : {".staging-42", "20261215T020005Z.old"}) {
            fs::create_directories(exchange + "/" + sDecoy);
            std::ofstream(exchange + "/" + sDecoy + "/manifest.json") << "{";
        }
    }

    std::string file(const std::string& sRun, const std::string& name) const
    {
        return exchange + "/" + sRun + "/" + name;
    }
};

// Everything under `dir`: each entry's kind, size, modification time and
// content (a link's target): equal snapshots mean nothing was written.
std::map<std::string, std::string> snapshot(const std::string& dir)
{
    std::map<std::string, std::string> entries;
    // The iterator does not follow links to directories by default, so the run that "latest" names
    // is visited once, under its own name.
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(dir)) {
        struct stat info;
        // lstat rather than stat, so that "latest" is recorded as a link with its target; a link
        // pointed at another run then counts as a change.
        EXPECT_EQ(0, lstat(entry.path().c_str(), &info));
        std::string text = std::to_string(info.st_mode) + " " + std::to_string(info.st_size) + " " +
                           std::to_string(info.st_mtim.tv_sec) + "." +
                           std::to_string(info.st_mtim.tv_nsec) + " ";
        if (S_ISLNK(info.st_mode)) {
            text += fs::read_symlink(entry.path()).string();
        } else if (S_ISREG(info.st_mode)) {
            // Content is read from regular files only. One case puts a FIFO in place of an image,
            // and opening that for reading would wait for a writer that never comes.
            Bytes bytes = read_file(entry.path());
            text += std::string(bytes.begin(), bytes.end());
        }
        entries[entry.path().string()] = text;
    }
    return entries;
}

// tarvex reads module `num` of the simulator into a file; its bytes.
Bytes tarvex_read(const SimProcess& sim, int num)
{
    TempDir dir;
    // tarvex runs inside the temporary directory, so the relative name m.bin lands there and is
    // removed with it once the bytes have been returned.
    TarvexRun run(sim, {"-nummod", std::to_string(num), "-r", "m.bin"}, dir.path());
    const RunResult& r = run.finish(nRunLimit);
    // EXPECT and not ASSERT, because a function that returns a value cannot use ASSERT: it returns
    // without one.
    EXPECT_EQ(0, r.status) << r.out << r.err;
    return read_file(dir.file("m.bin"));
}

// tarvex's listing of the simulator: its output after the switch.
std::string tarvex_listing(const SimProcess& sim)
{
    TempDir dir;
    TarvexRun run(sim, {}, dir.path());
    const RunResult& r = run.finish(nRunLimit);
    EXPECT_EQ(0, r.status) << r.err;
    std::string sStart = tarvex_start_text(sim.port()) + sOk;
    EXPECT_EQ(r.out.compare(0, sStart.size(), sStart), 0) << r.out;
    // When the output is shorter than the expected start, substr would throw, so the whole output
    // is returned and the caller's comparison shows what tarvex really printed.
    return r.out.size() >= sStart.size() ? r.out.substr(sStart.size()) : r.out;
}

std::string listening_line(const SimProcess& sim)
{
    return "kelmosim listening on 127.0.0.1:" + std::to_string(sim.port()) + "\n";
}

// Follows one start of the simulator through the four ways a module can be recorded: stored in
// this run, failed but stored earlier, failed and never stored, and missing from the listing. It
// then writes a module and checks that the change stays out of the store.
TEST(FromRun, ServesTheRecordedModulesWithTheirTimesAndImages)
{
    Fixture store;
    const auto before = snapshot(store.store);
    SimProcess sim({"--from-run", store.exchange, "--write-time", "2030-01-02T03:04:05"});
    ASSERT_TRUE(sim.started());
    // Module 5 shows the time of the last run, 2026-12-10, though its image below is the one of
    // 2026-11-20. Module 17 takes its whole line from the earlier run, as the last one has no type
    // or version for it. Module 30 has no line, since no run says what it is.
    EXPECT_EQ(tarvex_listing(sim),
              "module 01 KRT  version 1.02.03 status OK  [2026-12-13 22:00:00]\n"
              "module 05 RQ-2 version 3.15.00 status IGN [2026-12-10 09:30:00]\n"
              "module 09 T906 version 2.00.00 status OK  [2026-12-12 12:00:00]\n"
              "module 17 DGLN version 1.00.00 status OK  absent\n");
    EXPECT_EQ(tarvex_read(sim, 1), store.b1);
    EXPECT_EQ(tarvex_read(sim, 5), store.a5) << "the newest earlier image by time, not by name";
    // A blank image is 41 bytes, just long enough to end with the control sum, and carries the
    // time the listing recorded for the module.
    EXPECT_EQ(tarvex_read(sim, 9), stored_image(41, 9, "2026-12-12T12:00:00"))
        << "never stored: a blank image";
    EXPECT_EQ(tarvex_read(sim, 17), store.a17);

    // A write lands in the simulator (and its --save-dir), never in the store.
    TempDir dir;
    // The image carries a 2029 time and the simulator was started with a 2030 write time, so the
    // two can be told apart: reading back must return the image unchanged, while the listing must
    // show 2030.
    const Bytes written = stored_image(777, 99, "2029-05-05T05:05:05");
    write_file(dir.file("w.bin"), written);
    TarvexRun run(sim, {"-nummod", "1", "-w", "w.bin"}, dir.path());
    EXPECT_EQ(0, run.finish(nRunLimit).status);
    EXPECT_EQ(read_file(sim.savedPath(1)), written);
    EXPECT_EQ(tarvex_read(sim, 1), written);
    std::string sListing = tarvex_listing(sim);
    // Takes the first line with its newline. If there is no newline, find gives npos, adding 1
    // wraps to 0, and the comparison fails on an empty string instead of throwing.
    EXPECT_EQ(sListing.substr(0, sListing.find('\n') + 1),
              "module 01 KRT  version 1.02.03 status OK  [2030-01-02 03:04:05]\n");
    ASSERT_TRUE(sim.stop());
    // Compared as a whole, so an additional, missing or reordered line fails. The count is 4
    // because modules 1, 5, 9 and 17 are served and 30 is left out.
    EXPECT_EQ(
        sim.process().out(),
        "kelmosim: " + store.exchange +
            " as run 20261214T020005Z recorded it, 4 modules\n"
            "kelmosim: module 5: \"transfer failed\" in run 20261214T020005Z; its image of run "
            "2026-12-13T02:00:05Z\n"
            "kelmosim: module 9: \"no reply\" in run 20261214T020005Z, stored in no earlier run: "
            "a blank image\n"
            "kelmosim: module 17: \"not listed\" in run 20261214T020005Z; its image of run "
            "2026-12-13T02:00:05Z, listed as that run has it\n"
            "kelmosim: module 30: \"not listed\" in run 20261214T020005Z, stored and listed in no "
            "earlier run: left out\n" +
            listening_line(sim));
    EXPECT_EQ(sim.process().err(), "");
    EXPECT_EQ(snapshot(store.store), before);
}

// Covers choosing a run other than the latest, and --blank, which keeps the recorded types and
// versions but drops images and time stamps.
TEST(FromRun, ServesANamedRunOrBlankModulesOfTheRecordedTypes)
{
    Fixture store;
    struct Case {
        const char* sName;
        std::vector<std::string> args;
        std::string sListing;
        std::string sSummary;
        std::map<int, Bytes> images;
    };
    // In the blank case the summary says 3 modules while the listing has 4: modules 1, 9 and 17
    // come from the record, and 5 is replaced by --module and not counted. Type 2 is listed as
    // RQ-1, not the recorded RQ-2, and the version becomes 1.00.00, which shows that nothing
    // recorded for module 5 remains.
    const Case cases[] = {
        {"a run named in the older form",
         {"--from-run", store.exchange + "/" + sEarlierRun},
         "module 01 KRT  version 1.02.03 status OK  [2026-12-01 10:00:00]\n"
         "module 05 RQ-2 version 3.15.00 status IGN [2026-11-20 08:00:00]\n"
         "module 17 DGLN version 1.00.00 status OK  absent\n",
         "kelmosim: " + store.exchange + " as run 2026-12-13T02:00:05Z recorded it, 3 modules\n",
         {{1, store.a1}, {5, store.a5}}},
        {"blank, one module replaced",
         {"--from-run", store.exchange + "/latest/", "--blank", "--module",
          "num=5,type=2,size=300"},
         "module 01 KRT  version 1.02.03 status OK  absent\n"
         "module 05 RQ-1 version 1.00.00 status OK  absent\n"
         "module 09 T906 version 2.00.00 status OK  absent\n"
         "module 17 DGLN version 1.00.00 status OK  absent\n",
         "kelmosim: " + store.exchange +
             " as run 20261214T020005Z recorded it, 3 modules, all blank\n",
         {{1, stored_image(41, 1)}, {5, stored_image(300, 5)}, {9, stored_image(41, 9)}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sName);
        SimProcess sim(c.args);
        ASSERT_TRUE(sim.started());
        EXPECT_EQ(tarvex_listing(sim), c.sListing);
        for (const auto& entry : c.images)
            EXPECT_EQ(tarvex_read(sim, entry.first), entry.second) << "module " << entry.first;
        ASSERT_TRUE(sim.stop());
        // Only the start of the output is compared, as further lines such as the listening line
        // follow the summary.
        EXPECT_EQ(sim.process().out().compare(0, c.sSummary.size(), c.sSummary), 0)
            << sim.process().out();
    }
}

// Each case starts from a new fixture, damages it, runs the simulator and expects one line on
// standard error, nothing on standard output and a store left as the damage made it.
TEST(FromRun, RefusesWhatIsNotThereOrDamagedNamingTheFile)
{
    struct Case {
        const char* sName;
        // A plain function pointer, so the lambdas in the table cannot capture anything; they
        // reach the store through their argument and the run names through the constants above. An
        // ASSERT that fails inside one leaves only the lambda, and the case goes on.
        void (*damage)(const Fixture& store);
        std::vector<std::string> args; // "@" stands for the exchange's directory
        // 1 when the store cannot be served as asked, 2 when the command line itself is wrong. The
        // expected prefix of the message depends on it too.
        int nStatus;
        std::string sError; // "@" stands for the exchange's directory
    };
    auto none = [](const Fixture&) {};
    const Case cases[] = {
        {"unknown run",
         none,
         {"--from-run", "@/20261231T000000Z"},
         1,
         "@/20261231T000000Z: no such run (its runs go from 20261201T020005Z to "
         "20261214T020005Z)"},
        {"unknown exchange",
         none,
         {"--from-run", "@-south"},
         1,
         "@-south: no such exchange in the store"},
        {"no latest",
         [](const Fixture& s) { unlink((s.exchange + "/latest").c_str()); },
         {"--from-run", "@"},
         1,
         "@/latest: missing (its runs go from 20261201T020005Z to 20261214T020005Z: name one as "
         "@/RUN)"},
        {"latest names no run",
         [](const Fixture& s) {
             unlink((s.exchange + "/latest").c_str());
             // The target exists and even holds a manifest.json, so the refusal must come from its
             // name not being that of a run, not from a dangling link.
             EXPECT_EQ(0, symlink(".staging-42", (s.exchange + "/latest").c_str()));
         },
         {"--from-run", "@"},
         1,
         "@/latest names .staging-42, which is not a run of @"},
        {"malformed manifest",
         [](const Fixture& s) {
             std::ofstream(s.file(sLastRun, "manifest.json")) << "{\"format\": 1,\n\"modules\": [";
         },
         {"--from-run", "@"},
         1,
         "@/20261214T020005Z/manifest.json: not valid JSON at line 2, column 13"},
        {"malformed manifest of an earlier run that is needed",
         [](const Fixture& s) {
             // Starting from the last run needs this manifest because module 5 has no image there.
             // The text has no modules either, so the expected message also shows that the format
             // is checked before the other members.
             std::ofstream(s.file(sEarlierRun, "manifest.json")) << "{\"format\": 2}";
         },
         {"--from-run", "@"},
         1,
         "@/2026-12-13T02:00:05Z/manifest.json: format 2, this program reads format 1"},
        {"missing manifest",
         [](const Fixture& s) { unlink(s.file(sLastRun, "manifest.json").c_str()); },
         {"--from-run", "@"},
         1,
         "@/20261214T020005Z/manifest.json: missing"},
        {"missing image",
         [](const Fixture& s) { unlink(s.file(sLastRun, "module-01.bin").c_str()); },
         {"--from-run", "@"},
         1,
         "@/20261214T020005Z/module-01.bin: missing"},
        {"missing image of an earlier run",
         [](const Fixture& s) { unlink(s.file(sEarlierRun, "module-05.bin").c_str()); },
         {"--from-run", "@"},
         1,
         "@/2026-12-13T02:00:05Z/module-05.bin: missing"},
        {"an image cut short",
         [](const Fixture& s) {
             EXPECT_EQ(0, truncate(s.file(sLastRun, "module-01.bin").c_str(), 319));
         },
         {"--from-run", "@"},
         1,
         "@/20261214T020005Z/module-01.bin: 319 bytes, the manifest says 320"},
        {"two bytes swapped: the control sum still matches",
         [](const Fixture& s) {
             Bytes image = s.a5;
             std::swap(image[100], image[101]);
             // Makes sure the two bytes differ; swapping equal ones would leave the image intact
             // and the case would prove nothing. The next check confirms that the control sum
             // misses the swap, so that only the SHA-256 can find it.
             ASSERT_NE(image, s.a5);
             ASSERT_TRUE(reinterpret_cast<const CAll*>(image.data())->checkControlSum());
             write_file(s.file(sEarlierRun, "module-05.bin"), image);
         },
         {"--from-run", "@"},
         1,
         "@/2026-12-13T02:00:05Z/module-05.bin: SHA-256 "},
        {"an image that is not valid",
         [](const Fixture& s) {
             Bytes image = s.b1;
             // One flipped bit breaks both the image's own control sum and the digest in the
             // manifest. The message expected is the one about the control sum, so the image is
             // checked in itself before its digest is compared.
             image[200] ^= 1;
             write_file(s.file(sLastRun, "module-01.bin"), image);
         },
         {"--from-run", "@"},
         1,
         "@/20261214T020005Z/module-01.bin: control sum stored 0x"},
        {"an image of the manifest's size and digest, another control sum",
         [](const Fixture& s) {
             std::string path = s.file(sLastRun, "manifest.json");
             std::string text = read_text(path);
             std::string sSum = "\"control_sum\": " + std::to_string(get_word_le(&s.b1[39]));
             // The first match is the right one, since module 1 is the only module of the last run
             // with an image and so the only entry with a control sum.
             size_t at = text.find(sSum);
             ASSERT_NE(at, std::string::npos);
             text.replace(at, sSum.size(), "\"control_sum\": 1");
             std::ofstream(path) << text;
         },
         {"--from-run", "@"},
         1,
         "@/20261214T020005Z/module-01.bin: control sum 0x"},
        {"a FIFO for an image",
         [](const Fixture& s) {
             std::string path = s.file(sLastRun, "module-01.bin");
             // mkfifo fails if the path exists, so the image has to go first. The simulator must
             // look at the file's type before it reads, or it would hang on the FIFO.
             unlink(path.c_str());
             ASSERT_EQ(0, mkfifo(path.c_str(), 0600));
         },
         {"--from-run", "@"},
         1,
         "@/20261214T020005Z/module-01.bin: not a regular file"},
        {"the listing failed",
         [](const Fixture& s) {
             // A run with an empty module list and a listing error, made the latest one. The
             // message must give the recorded reason and point to the run before it, which does
             // have modules.
             write_run(s.exchange, "20261215T020005Z", {}, "connection refused");
             unlink((s.exchange + "/latest").c_str());
             EXPECT_EQ(0, symlink("20261215T020005Z", (s.exchange + "/latest").c_str()));
         },
         {"--from-run", "@"},
         1,
         "@/20261215T020005Z: no module to serve: the listing failed in that run (connection "
         "refused); name an earlier run, such as @/20261214T020005Z"},
        {"with --demo",
         none,
         {"--from-run", "@", "--demo"},
         2,
         "--from-run and --demo exclude each other"},
        {"with --exchanges",
         none,
         {"--exchanges", "2", "--from-run", "@"},
         2,
         "--from-run and --exchanges exclude each other"},
        {"twice", none, {"--from-run", "@", "--from-run", "@"}, 2, "--from-run is given twice"},
        {"empty", none, {"--from-run", ""}, 2, "--from-run wants DIR/NAME or DIR/NAME/RUN"},
        {"saving into the store",
         none,
         {"--from-run", "@", "--save-dir", "@/20261214T020005Z"},
         2,
         "--save-dir @/20261214T020005Z lies in the store"},
        {"a log in the store",
         none,
         {"--from-run", "@", "--log", "@/../log"},
         2,
         "--log @/../log lies in the store"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sName);
        Fixture store;
        c.damage(store);
        // Replaces each "@" with the exchange's directory, searching from the start again after
        // every replacement, so the path itself must contain no "@". "@-south" thus names a
        // sibling of the exchange, and "@/../log" a path in the store but outside the exchange.
        auto place = [&](std::string text) {
            for (size_t at; (at = text.find('@')) != std::string::npos;)
                text.replace(at, 1, store.exchange);
            return text;
        };
        // Taken after the damage, so that only changes made by the simulator count.
        const auto before = snapshot(store.store);
        std::vector<std::string> argv = {kelmosim_path(), "--port", "0", "--time-limit", "5"};
        for (const std::string& arg : c.args)
            argv.push_back(place(arg));
        RunResult result = run_program(argv, 10);
        EXPECT_EQ(result.status, c.nStatus);
        std::string sPrefix =
            c.nStatus == 1 ? "kelmosim: cannot start as the recorded exchange: " : "kelmosim: ";
        std::string sError = place(c.sError);
        // Compares the start of the message only; what follows, such as the digests or sums that
        // differ, is left open.
        EXPECT_EQ(result.err.compare(0, sPrefix.size() + sError.size(), sPrefix + sError), 0)
            << result.err;
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(snapshot(store.store), before);
    }
}

// --- A store tarvexctl backup wrote ----------------------------------------

const char* tarvexctl_path() { return TARVEXCTL_PATH; }

// Backs up the simulator as exchange "lab" into `sStore`; the manifest.
nlohmann::json backup(const SimProcess& sim, const TempDir& dir, const std::string& sStore)
{
    // Named after the port, so that backups of two simulators in the same directory normally keep
    // separate inventories.
    std::string sInventory = dir.file("inventory-" + std::to_string(sim.port()));
    std::ofstream(sInventory) << "lab 127.0.0.1:" << sim.port() << "\n";
    RunResult r = run_program({tarvexctl_path(), "--tarvex", tarvex_path(), "backup", "--inventory",
                               sInventory, "--store", sStore},
                              120);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // With exceptions turned off, text that is not JSON gives a discarded value instead of a
    // throw. The check below reports it, and the caller tests for an object before it uses the
    // result.
    nlohmann::json manifest =
        nlohmann::json::parse(read_text(sStore + "/lab/latest/manifest.json"), nullptr, false);
    EXPECT_FALSE(manifest.is_discarded());
    return manifest;
}

// Uses a store in the form tarvexctl really writes, not the imitation made by write_run, so a
// difference between that form and what the simulator reads would show here.
TEST(FromRun, AnExchangeBackedUpFromTheTwinIsTheOneBackedUpFirst)
{
    TempDir dir;
    SimProcess original({"--demo"});
    ASSERT_TRUE(original.started());
    nlohmann::json first = backup(original, dir, dir.file("store"));
    ASSERT_TRUE(original.stop());
    ASSERT_TRUE(first.is_object());
    // Fixes the number of demo modules first, since two empty lists would also compare equal
    // below.
    ASSERT_EQ(first["modules"].size(), 5u);

    const auto before = snapshot(dir.file("store"));
    SimProcess twin({"--from-run", dir.file("store") + "/lab"});
    ASSERT_TRUE(twin.started());
    // The second backup goes into a new store. In the first one it would add a run to the files
    // under test, and would find an earlier run to compare with, which the first backup did not
    // have.
    nlohmann::json second = backup(twin, dir, dir.file("again"));
    ASSERT_TRUE(twin.stop());
    // Every listed field and every image's size, control sum and SHA-256.
    EXPECT_EQ(second["modules"], first["modules"]);
    EXPECT_EQ(snapshot(dir.file("store")), before);
}

} // namespace
