// The restore planner and the audit record, in-process: tables of both
// sides of a module and the action they make, of what a plan covers, and
// of the records the audit trail gets.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <cstring>
#include <filesystem>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "fleet/audit.h"
#include "fleet/restore_plan.h"

namespace {

// One row of the action table: what is stored, what the live side shows, and the action expected
// of plan_action. The last three fields have defaults, so rows that don't turn on type codes leave
// them out and get "RQ-1" with no code on either side.
struct TActionCase {
    const char* sName;
    bool fStored;
    // Empty for a good image. Any text here makes the image unusable: the Damaged row has both
    // sides alike otherwise and still expects RefuseDamaged.
    const char* sDamage;
    bool fLive;
    const char* sLiveType;
    const char* sLiveVersion;
    const char* sLiveTime; // "" absent
    // 1 when the bytes are equal, 0 when they differ, -1 when they were not compared. A comparison
    // outranks the listing: BytesEqual has another live time and is still Same, BytesDiffer has
    // the same listing line and is still Write.
    int nLiveEqual;
    // Set when the live bytes could not be read. The listing is then not enough to skip the
    // module: LiveUnreadable has equal listings, as ListingEqual does, but expects Write.
    const char* sCompareError;
    // Turns Same into Write, as the pair ListingEqual and ListingEqualAll shows. It lifts no
    // refusal: a type that differs, an unlisted module or a damaged image is refused with it too.
    bool fAll;
    EPlanAction action;
    // The stored side's type as recorded (-1: a run from before codes
    // were recorded) and the live code tarvex gave (-1: none came).
    const char* sStoredType = "RQ-1";
    int nStoredCode = -1;
    int nLiveCode = -1;
};

// gtest finds this when it prints a parameter, so a failure shows the row's name. Without it gtest
// would dump the bytes of the struct.
std::ostream& operator<<(std::ostream& os, const TActionCase& c) { return os << c.sName; }

// Makes a live entry by writing a listing line and having parse_listing_line read it, so the tests
// work on what the parser really yields. For module 5, type "KRT" and the time sT the line is
// "module 05 KRT  version 1.02.03 status OK  [2009-03-14 15:26:53]". An empty sTime gives
// "absent".
TModuleEntry live_entry(int nModule, const std::string& sType, const std::string& sVersion,
                        const std::string& sTime)
{
    TModuleEntry e;
    // The type is padded to four columns; the size is tested first because the subtraction is
    // unsigned and would wrap for a longer name. The time is tested for empty before it is cut, as
    // substr(11) throws on an empty string. Characters 0 to 9 are the date, 10 is the "T" that is
    // dropped, and the clock time starts at 11.
    std::string line = "module " + std::string(nModule < 10 ? "0" : "") + std::to_string(nModule) +
                       " " + sType + std::string(sType.size() < 4 ? 4 - sType.size() : 0, ' ') +
                       " version " + sVersion + " status OK  " +
                       (sTime.empty() ? std::string("absent")
                                      : "[" + sTime.substr(0, 10) + " " + sTime.substr(11) + "]");
    // An EXPECT and not an ASSERT, because ASSERT returns without a value and cannot stand in a
    // function that returns one. A line that fails to parse is shown in the message.
    EXPECT_TRUE(parse_listing_line(line, e)) << line;
    return e;
}

// A stored image whose version and time match what the tests usually give the live side, so a test
// differs just where it means to. Type code, checksum, size and address are left for the caller to
// set.
TStoredImage stored_image(int nModule, const std::string& sType)
{
    TStoredImage s;
    s.sRun = "20261214T020005Z";
    s.record.nModule = nModule;
    s.record.sType = sType;
    s.record.sVersion = "1.02.03";
    // Must stay the same as sT below, or the rows meant to have equal listings would come out as
    // Write.
    s.record.sConfigTime = "2009-03-14T15:26:53";
    return s;
}

class PlanAction : public ::testing::TestWithParam<TActionCase>
{
};

// Builds a module from the row as the planner would see it and compares the action plan_action
// picks.
TEST_P(PlanAction, FollowsFromBothSides)
{
    const TActionCase& c = GetParam();
    TPlanModule m;
    m.nModule = 5;
    m.fStored = c.fStored;
    // Without a stored image the stored part stays as constructed, so the NoImage row checks that
    // fStored is what counts.
    if (c.fStored) {
        m.stored = stored_image(5, c.sStoredType);
        m.stored.record.nTypeCode = c.nStoredCode;
    }
    m.sDamage = c.sDamage;
    m.fLive = c.fLive;
    if (c.fLive)
        m.live = live_entry(5, c.sLiveType, c.sLiveVersion, c.sLiveTime);
    // Comes after live_entry, whose assignment replaces the whole entry and would undo a code set
    // earlier.
    m.live.nTypeCode = c.nLiveCode;
    m.nLiveEqual = c.nLiveEqual;
    m.sCompareError = c.sCompareError;
    // Compares the texts, so that a failure reads as words and not as enum numbers. The
    // std::string on one side makes it a comparison of contents, not of pointers.
    EXPECT_EQ(plan_action_text(c.action), std::string(plan_action_text(plan_action(m, c.fAll))));
}

// The time stored_image records. A live entry with this time and version 1.02.03 has the same
// listing data as the stored image.
const char sT[] = "2009-03-14T15:26:53";

// clang-format off
const TActionCase sActionCases[] = {
    {"ListingEqual",          true,  "",        true,  "RQ-1", "1.02.03", sT,                    -1, "",      false, EPlanAction::Same},
    {"ListingEqualAll",       true,  "",        true,  "RQ-1", "1.02.03", sT,                    -1, "",      true,  EPlanAction::Write},
    {"OtherTime",             true,  "",        true,  "RQ-1", "1.02.03", "2009-03-14T15:26:54", -1, "",      false, EPlanAction::Write},
    {"OtherVersion",          true,  "",        true,  "RQ-1", "1.02.04", sT,                    -1, "",      false, EPlanAction::Write},
    {"LiveAbsent",            true,  "",        true,  "RQ-1", "1.02.03", "",                    -1, "",      false, EPlanAction::Write},
    {"BytesEqual",            true,  "",        true,  "RQ-1", "1.02.03", "2020-01-01T00:00:00",  1, "",      false, EPlanAction::Same},
    {"BytesDiffer",           true,  "",        true,  "RQ-1", "1.02.03", sT,                     0, "",      false, EPlanAction::Write},
    {"LiveUnreadable",        true,  "",        true,  "RQ-1", "1.02.03", sT,                    -1, "no reply", false, EPlanAction::Write},
    {"TypeDiffers",           true,  "",        true,  "RQ-2", "1.02.03", sT,                    -1, "",      false, EPlanAction::RefuseType},
    {"TypeDiffersAll",        true,  "",        true,  "RQ-2", "1.02.03", sT,                     0, "",      true,  EPlanAction::RefuseType},
    {"NotListed",             true,  "",        false, "",     "",        "",                    -1, "",      true,  EPlanAction::RefuseNotListed},
    {"NoImage",               false, "",        true,  "RQ-1", "1.02.03", sT,                    -1, "",      true,  EPlanAction::RefuseNoImage},
    {"Damaged",               true,  "SHA-256", true,  "RQ-1", "1.02.03", sT,                    -1, "",      true,  EPlanAction::RefuseDamaged},
    // tarvex names five type codes and lists every other as "???": the codes decide.
    {"CodesDiffer",           true,  "",        true,  "???",  "1.02.03", sT,                    -1, "",      false, EPlanAction::RefuseType,     "???",  9,  12},
    {"CodesDifferBytesEqual", true,  "",        true,  "???",  "1.02.03", sT,                     1, "",      true,  EPlanAction::RefuseType,     "???",  9,  12},
    {"CodesEqual",            true,  "",        true,  "???",  "1.02.03", sT,                    -1, "",      false, EPlanAction::Same,           "???",  9,  9},
    {"NameAgainstCode",       true,  "",        true,  "RQ-1", "1.02.03", sT,                    -1, "",      false, EPlanAction::Same,           "RQ-1", -1, 2},
    {"OldRunWithoutCode",     true,  "",        true,  "???",  "1.02.03", sT,                    -1, "",      true,  EPlanAction::RefuseTypeCode, "???",  -1, 9},
    {"LiveCodeMissing",       true,  "",        true,  "???",  "1.02.03", sT,                    -1, "",      true,  EPlanAction::RefuseTypeCode, "???",  9,  -1},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Ctl, PlanAction, ::testing::ValuesIn(sActionCases),
                         [](const auto& info) { return std::string(info.param.sName); });

// Which modules a plan covers: stored ones and live ones, less those the
// inventory leaves out and retired ones that are gone; or those named.
TEST(PlanModules, CoverWhatIsStoredAndWhatIsLive)
{
    // Each module stands for one situation: 1 is stored but not live, 2 is alike on both sides, 5
    // is stored as RQ-1 but live as KRT, and 9 is live without an image. The cases use 40 as a
    // number found on neither side.
    std::map<int, TStoredImage> stored = {
        {1, stored_image(1, "RQ-1")}, {2, stored_image(2, "RQ-1")}, {5, stored_image(5, "RQ-1")}};
    std::vector<TModuleEntry> live = {live_entry(2, "RQ-1", "1.02.03", sT),
                                      live_entry(5, "KRT", "1.02.03", sT),
                                      live_entry(9, "RQ-1", "1.02.03", "")};
    // An empty chosen list means no choice was made, and an empty allowed list means no limit. The
    // retired map goes from module number to the text recorded for it, here a time or just "x".
    struct TCase {
        std::vector<int> chosen;
        std::vector<int> allowed;
        std::map<int, std::string> retired;
        std::string sPlan;
    };
    // In the second case 1 and 2 are both retired: 1 is no longer listed and drops out, 2 is still
    // live and stays in the plan. A module named outright is never dropped silently: 40 gets a
    // refusal though neither side knows it.
    const TCase cases[] = {
        {{},
         {},
         {},
         "1 refuse: not in the live listing, 2 same, 5 refuse: type differs, 9 refuse: "
         "no good image stored, "},
        {{},
         {},
         {{1, "2026-12-01T00:00:00Z"}, {2, "2026-12-01T00:00:00Z"}},
         "2 same, 5 refuse: type differs, 9 refuse: no good image stored, "},
        {{}, {1, 2}, {}, "1 refuse: not in the live listing, 2 same, "},
        {{2, 9, 40},
         {},
         {{2, "x"}},
         "2 same, 9 refuse: no good image stored, 40 refuse: no good "
         "image stored, "},
        // modules= limits the modules named too.
        {{2, 9, 40},
         {1},
         {{2, "x"}},
         "2 refuse: outside the inventory's modules, 9 refuse: outside the inventory's modules, "
         "40 refuse: outside the inventory's modules, "},
        {{2, 5}, {2}, {}, "2 same, 5 refuse: outside the inventory's modules, "},
    };
    // The plan is joined into one string, so the comparison checks the order of the modules and
    // that none is left over, besides the actions. Each entry ends in ", ", which is why the
    // expected texts do too.
    for (const TCase& c : cases) {
        std::string plan;
        for (const TPlanModule& m : plan_modules(stored, live, c.chosen, c.allowed,
                                                 "modules=2 on line 3 of inv", c.retired, false))
            plan += std::to_string(m.nModule) + " " + plan_action_text(m.action) + ", ";
        EXPECT_EQ(c.sPlan, plan);
    }
    // The refusal names the inventory's line.
    TPlanModule outside =
        plan_modules(stored, live, {5}, {2}, "modules=2 on line 3 of inv", {}, false).at(0);
    // report_line words a module by its result, so the result is set here by hand. The text in
    // brackets is the one handed to plan_modules above.
    outside.result = EModuleResult::Refused;
    EXPECT_EQ("module 05: refused: outside the inventory's modules (modules=2 on line 3 of inv)\n",
              report_line(outside));
}

// A type refusal says what it knows: both codes, or which side lacks one
// and what mends it.
TEST(TypeRefusal, SaysTheCodesOrWhatIsMissing)
{
    struct TCase {
        int nStoredCode;
        int nLiveCode;
        std::string sLine;
    };
    const TCase cases[] = {
        {9, 12, "module 05: refused: type differs (code 9, live 12)\n"},
        {-1, 12,
         "module 05: refused: type code unknown (run 20261214T020005Z recorded only \"???\": a "
         "new backup records the code)\n"},
        {9, -1,
         "module 05: refused: type code unknown (tarvex gave no code for the live \"???\")\n"},
    };
    for (const TCase& c : cases) {
        TPlanModule m;
        m.nModule = 5;
        m.fStored = true;
        m.stored = stored_image(5, "???");
        m.stored.record.nTypeCode = c.nStoredCode;
        m.fLive = true;
        m.live = live_entry(5, "???", "1.02.03", sT);
        m.live.nTypeCode = c.nLiveCode;
        // The action comes from plan_action rather than from the table, so the test also covers
        // the choice between a type that differs and a type code that is unknown.
        m.action = plan_action(m, false);
        m.result = EModuleResult::Refused;
        EXPECT_EQ(c.sLine, report_line(m));
    }
}

// A run that reached the exchange at another address than the inventory
// gives now is noted once, when its images would be written or kept.
TEST(AddressNotes, NameEachRunReadElsewhere)
{
    TRestorePlan plan;
    plan.sExchange = "north-1";
    plan.sInventoryAddress = "10.0.0.5:2000";
    // Builds a stored module with a given run, address and action. The action is set directly,
    // since address_notes is tested here and not the planning.
    auto module = [](int nModule, const char* sRun, const char* sAddress, EPlanAction action) {
        TPlanModule m;
        m.nModule = nModule;
        m.fStored = true;
        m.stored = stored_image(nModule, "RQ-1");
        m.stored.sRun = sRun;
        m.stored.sAddress = sAddress;
        m.action = action;
        return m;
    };
    // Module 1 was read at the inventory's address. Modules 2 and 3 share one run read elsewhere
    // and must yield a single note, though one is written and the other kept. Module 4 was read
    // elsewhere too but is refused, so nothing of its run is used. Module 5 has no address
    // recorded, which gives nothing to compare.
    plan.modules = {module(1, "20261201T020000Z", "10.0.0.5:2000", EPlanAction::Write),
                    module(2, "20261202T020000Z", "10.0.0.6:2000", EPlanAction::Write),
                    module(3, "20261202T020000Z", "10.0.0.6:2000", EPlanAction::Same),
                    module(4, "20261203T020000Z", "10.0.0.7:2000", EPlanAction::RefuseType),
                    module(5, "20261204T020000Z", "", EPlanAction::Write)};
    EXPECT_EQ(address_notes(plan),
              (std::vector<std::string>{"run 20261202T020000Z read north-1 at 10.0.0.6:2000; the "
                                        "inventory now gives 10.0.0.5:2000: make sure this is "
                                        "the exchange meant"}));
    // Removes the modules at index 1 and 2, numbers 2 and 3, and leaves 1, 4 and 5, none of which
    // calls for a note.
    plan.modules.erase(plan.modules.begin() + 1, plan.modules.begin() + 3);
    EXPECT_EQ(address_notes(plan), std::vector<std::string>{});
    EXPECT_EQ(plan_text(plan).find("note:"), std::string::npos);
}

// A plan made again after the question is compared with the one
// confirmed: what would be written or judged otherwise is a change, the
// same image found in a newer run is not.
TEST(PlanChanges, SayWhatWouldBeDoneOtherwise)
{
    // A module planned for writing: its live time of 2020 differs from the stored one of 2009. The
    // action is set by hand, so a case that changes one side must also set the action that follows
    // from it.
    auto module = [](int nModule) {
        TPlanModule m;
        m.nModule = nModule;
        m.fStored = true;
        m.stored = stored_image(nModule, "RQ-1");
        // As long as a SHA-256 in hex. The messages show the first 12 characters, so the other
        // image below has to differ within those.
        m.stored.record.sSha256 = std::string(64, 'a');
        m.fLive = true;
        m.live = live_entry(nModule, "RQ-1", "1.02.03", "2020-01-01T00:00:00");
        m.action = EPlanAction::Write;
        return m;
    };
    TRestorePlan before;
    before.modules = {module(1), module(2)};
    // The change is applied to a copy of the confirmed plan, and said lists the lines expected, in
    // order. An empty list means the new plan needs no new question.
    struct TCase {
        const char* sName;
        std::function<void(TRestorePlan&)> change;
        std::vector<std::string> said;
    };
    const TCase cases[] = {
        {"nothing", [](TRestorePlan&) {}, {}},
        {"the same image in a newer run",
         [](TRestorePlan& p) { p.modules[0].stored.sRun = "20261215T020005Z"; },
         {}},
        {"another image stored",
         [](TRestorePlan& p) { p.modules[1].stored.record.sSha256 = std::string(64, 'b'); },
         {"module 02: stored image was run 20261214T020005Z (sha256 aaaaaaaaaaaa), is now run "
          "20261214T020005Z (sha256 bbbbbbbbbbbb)"}},
        {"the live module configured meanwhile, now holding the image",
         [&](TRestorePlan& p) {
             // Listing, comparison and action change together, as they would in a plan made again.
             // Two lines are expected, the listing first and then the action; "(bytes equal)"
             // comes from nLiveEqual being 1.
             p.modules[0].live = live_entry(1, "RQ-1", "1.02.03", "2009-03-14T15:26:53");
             p.modules[0].nLiveEqual = 1;
             p.modules[0].action = EPlanAction::Same;
         },
         {"module 01: live listing was RQ-1 (code 2) version 1.02.03, configured "
          "2020-01-01T00:00:00, OK, is now RQ-1 (code 2) version 1.02.03, configured "
          "2009-03-14T15:26:53, OK",
          "module 01: action was write, is now same (bytes equal)"}},
        {"a module gone from the listing and one come",
         [&](TRestorePlan& p) {
             // The entry itself keeps its old data, so "not listed" has to come from the flag and
             // not from an empty entry.
             p.modules[1].fLive = false;
             p.modules[1].action = EPlanAction::RefuseNotListed;
             p.modules.push_back(module(3));
         },
         {"module 02: live listing was RQ-1 (code 2) version 1.02.03, configured "
          "2020-01-01T00:00:00, OK, is now not listed",
          "module 02: action was write, is now refuse: not in the live listing",
          "module 03: new in the plan: write"}},
        {"a module no longer planned",
         [](TRestorePlan& p) { p.modules.erase(p.modules.begin()); },
         {"module 01: no longer in the plan"}},
    };
    for (const TCase& c : cases) {
        // A fresh copy for each case, so that one case's change does not reach the next.
        TRestorePlan after = before;
        c.change(after);
        EXPECT_EQ(c.said, plan_changes(before, after)) << c.sName;
    }
}

// A record is one line whatever the values hold.
TEST(AuditText, OneLineOfFields)
{
    // The record the cases start from, each changing one thing or two.
    TAuditRecord base;
    base.sExchange = "north-1";
    base.sAddress = "10.0.0.7:10001";
    base.nModule = 5;
    base.sRun = "20261214T020005Z";
    base.sSha256 = "ab12";
    base.sOutcome = "written and verified";
    base.sUser = "ops";
    base.sEvent = "end";
    // Set here although the texts for "end" don't show it: the size appears in the "begin" text,
    // where the outcome is left out in turn.
    base.nSize = 241;
    struct TCase {
        TAuditRecord record;
        std::string sText;
    };
    // Six copies of the base, one for each index from 0 to 5 used below; a further case needs a
    // larger count here.
    std::vector<TCase> cases(6, TCase{base, ""});
    cases[0].sText = "restore event=end exchange=north-1 address=10.0.0.7:10001 module=5 "
                     "run=20261214T020005Z sha256=ab12 outcome=\"written and verified\" user=ops";
    // The field is appended only when there is a name, as the first case, without one, ends at
    // user=ops.
    cases[1].record.sSudoUser = "alice";
    cases[1].sText = cases[0].sText + " sudo_user=alice";
    // The value holds quotes and a line break followed by what looks like a field. Written raw,
    // the rest would start a line of its own; expected are quotes with a backslash before them and
    // the break as \x0A, all inside one quoted value.
    cases[2].record.sOutcome = "failed at write: \"x\"\nmodule=7 forged";
    cases[2].sText = "restore event=end exchange=north-1 address=10.0.0.7:10001 module=5 "
                     "run=20261214T020005Z sha256=ab12 outcome=\"failed at write: \\\"x\\\"\\x0A"
                     "module=7 forged\" user=ops";
    // An empty value is written as "" so that the field stays visible. A backslash calls for
    // quotes even without a space, and is doubled: a\b becomes "a\\b".
    cases[3].record.sExchange = "";
    cases[3].record.sUser = "a\\b";
    cases[3].sText = "restore event=end exchange=\"\" address=10.0.0.7:10001 module=5 "
                     "run=20261214T020005Z sha256=ab12 outcome=\"written and verified\" "
                     "user=\"a\\\\b\"";
    // Before the write: what will be written, no outcome yet.
    cases[4].record.sEvent = "begin";
    // The base's outcome is still set in this record, so this checks that the event decides which
    // fields appear.
    cases[4].sText = "restore event=begin exchange=north-1 address=10.0.0.7:10001 module=5 "
                     "run=20261214T020005Z sha256=ab12 size=241 user=ops";
    // A rehearsal's write, on a twin.
    cases[5].record.fTwin = true;
    cases[5].sText = "restore event=end exchange=north-1 address=10.0.0.7:10001 target=twin "
                     "module=5 run=20261214T020005Z sha256=ab12 outcome=\"written and verified\" "
                     "user=ops";
    for (const TCase& c : cases)
        EXPECT_EQ(c.sText, audit_text(c.record));
}

// The report says, of a failed module, the step and where it failed.
TEST(ReportLine, SaysWhatBecameOfAModule)
{
    // One module is shared by the cases; the loop below sets each field they vary.
    TPlanModule m;
    m.nModule = 5;
    m.fStored = true;
    m.stored = stored_image(5, "RQ-1");
    m.stored.record.nSize = 241;
    m.fLive = true;
    // Another type than the stored one, for the refusal that prints "code 2, live 3". No code is
    // set on either side, so those numbers follow from the names RQ-1 and RQ-2. The other cases
    // are not affected, as their action is given and not planned.
    m.live = live_entry(5, "RQ-2", "1.02.03", sT);
    struct TCase {
        EModuleResult result;
        EPlanAction action;
        ERestoreStep step;
        std::string sError;
        bool fDiff;
        std::string sLine;
        int nLiveEqual = -1; // the live bytes not compared
    };
    const TCase cases[] = {
        {EModuleResult::Verified, EPlanAction::Write, ERestoreStep::Compare, "", false,
         "module 05: written and verified (241 bytes of run 20261214T020005Z)\n"},
        {EModuleResult::Skipped, EPlanAction::Same, ERestoreStep::Write, "", false,
         "module 05: skipped: the module holds its stored image (bytes equal)\n", 1},
        // --trust-listing: the listing alone, said as such.
        {EModuleResult::Skipped, EPlanAction::Same, ERestoreStep::Write, "", false,
         "module 05: skipped: same listing line (bytes not compared)\n"},
        {EModuleResult::Refused, EPlanAction::RefuseType, ERestoreStep::Write, "", false,
         "module 05: refused: type differs (code 2, live 3)\n"},
        {EModuleResult::Failed, EPlanAction::Write, ERestoreStep::Write,
         "tarvex ended with status 255", false,
         "module 05: failed at write: tarvex ended with status 255\n"},
        {EModuleResult::Failed, EPlanAction::Write, ERestoreStep::Compare, "", true,
         "module 05: failed at compare: other bytes from offset 0x00001F (31) on (1 bytes differ; "
         "read back 241 of 241)\n"},
        {EModuleResult::Interrupted, EPlanAction::Write, ERestoreStep::ReadBack, "interrupted",
         false, "module 05: interrupted at read-back: interrupted\n"},
        {EModuleResult::NotStarted, EPlanAction::Write, ERestoreStep::Write, "", false,
         "module 05: not started\n"},
    };
    for (const TCase& c : cases) {
        m.result = c.result;
        m.action = c.action;
        m.write.step = c.step;
        m.write.sError = c.sError;
        m.write.nReadBack = 241;
        m.nLiveEqual = c.nLiveEqual;
        // Cleared for each case, or the difference of the failed comparison would carry over into
        // the cases after it.
        m.write.diff = TImageDiff();
        if (c.fDiff) {
            // First and last offset are both counted, so 31 to 31 is one byte. Offset 31 is the
            // 0x0000001F, shown as 0x00001F, in the expected line.
            m.write.diff.ranges.push_back(TByteRange{31, 31});
            m.write.diff.nBytes = 1;
        }
        EXPECT_EQ(c.sLine, report_line(m));
    }
}

// SUDO_USER names a person only for a process running as root, as sudo
// runs it: anyone else can set the variable.
TEST(AuditUser, SudoUserOnlyAsRootUnderSudo)
{
    // Real and effective user ID, the SUDO_USER value or null when it is unset, and the name of
    // the parent process. An empty sRecorded means that no name is taken over.
    struct TCase {
        uid_t uid;
        uid_t euid;
        const char* sudoUser;
        const char* sParent;
        std::string sRecorded;
    };
    // The fourth case differs from the first in the parent alone, and the fifth in the missing
    // variable alone, so each condition is shown to be needed by itself.
    const TCase cases[] = {
        {0, 0, "alice", "sudo", "alice"},
        {1000, 1000, "alice", "bash", ""}, // set by hand, without sudo
        {1000, 0, "alice", "bash", ""},    // a set-user-ID program, not sudo
        {0, 0, "alice", "bash", ""},       // root setting it by hand
        {0, 0, nullptr, "sudo", ""},       // no SUDO_USER
    };
    for (const TCase& c : cases)
        EXPECT_EQ(c.sRecorded, sudo_user_of(c.uid, c.euid, c.sudoUser, c.sParent))
            << c.uid << " " << c.euid << " " << c.sParent;
}

// A sink that cannot deliver says so: at once when made, and for a record.
TEST(AuditSink, SaysWhenNoRecordCanBeKept)
{
    // A writable array, because mkdtemp puts the name it made in place of the six X's.
    char sTemplate[] = "/tmp/audit-sink-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(sTemplate));
    const std::string dir = sTemplate;
    // Removes the directory however the test ends, including the early return of a failed ASSERT.
    // It is created only after mkdtemp has succeeded, so it holds the name of a directory that
    // exists.
    struct TRemove {
        std::string sDir;
        ~TRemove() { std::filesystem::remove_all(sDir); }
    } removed{dir};
    const std::string path = dir + "/log";
    TAuditSink sink;
    std::string sError;
    // No system log (a container): refused, with the reason.
    EXPECT_FALSE(syslog_audit(path, sink, sError));
    EXPECT_EQ("no system log to record the restore in: " + path + ": No such file or directory",
              sError);
    // The directory itself is given as the file. Opening a directory for writing fails for root as
    // well, so the check does not depend on who runs the test.
    EXPECT_FALSE(file_audit(dir, sink, sError));
    EXPECT_NE(std::string::npos, sError.find("cannot open the audit file: " + dir)) << sError;

    // A log that listens gets each record whole, in syslog's form.
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    // Strictly less, because the copy below takes the closing zero too and sun_path has a fixed
    // size.
    ASSERT_LT(path.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // Binding creates the socket file at the path. A datagram socket needs no listen or accept, so
    // from here on the path that was refused above can be reached.
    ASSERT_EQ(0, bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr));
    ASSERT_TRUE(syslog_audit(path, sink, sError)) << sError;
    TAuditRecord record;
    record.sEvent = "begin";
    record.nModule = 5;
    ASSERT_TRUE(sink(record, sError)) << sError;
    char buf[1024] = {};
    // A Unix datagram is queued at the receiver by the time the send returns, so there is nothing
    // to wait for. Should no record have come, the test fails at once instead of hanging.
    ssize_t n = recv(fd, buf, sizeof buf - 1, MSG_DONTWAIT);
    ASSERT_GT(n, 0);
    std::string got(buf, static_cast<size_t>(n));
    // The priority is facility times 8 plus severity: 10 * 8 + 5 = 85. Position 0 means the
    // message starts with it.
    EXPECT_EQ(0u, got.find("<85>")) << got; // LOG_AUTHPRIV | LOG_NOTICE
    // The process ID can be compared because the sink runs in the test's own process. What stands
    // between the priority and the tag is not checked.
    EXPECT_NE(std::string::npos,
              got.find(" tarvexctl[" + std::to_string(getpid()) + "]: " + audit_text(record)))
        << got;
    // The log gone: the next record is said to be lost.
    close(fd);
    // Closing a socket leaves its file behind, so the path is removed separately.
    unlink(path.c_str());
    // The same sink as before, made while the log was there: the failure has to show when a record
    // is sent, not just when a sink is made.
    EXPECT_FALSE(sink(record, sError));
    EXPECT_NE(std::string::npos, sError.find("the system log")) << sError;
}

} // namespace
