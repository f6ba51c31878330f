/*
 * Decides for each module whether a restore writes it, leaves it or refuses it, and puts the plan
 * and its results into words and JSON. plan_modules joins the stored and live sides by module
 * number and has plan_action choose; the same function can choose again once live bytes were read,
 * since it works only from the module's fields and fAll. The text and JSON functions change
 * nothing: they read the actions, and after the writes also the results, so they must be called
 * once those are set.
 */
#include "fleet/restore_plan.h"

#include <algorithm>
#include <cstdio>
#include <set>

#include <nlohmann/json.hpp>

#include "storeformat/listing.h"

// The words do double duty: each refusal begins with "refuse: ", and report_line cuts those eight
// characters off to say "refused: ..." instead. A text with another beginning would come out
// garbled there.
const char* plan_action_text(EPlanAction action)
{
    switch (action) {
    case EPlanAction::Write:
        return "write";
    case EPlanAction::Same:
        return "same";
    case EPlanAction::RefuseType:
        return "refuse: type differs";
    case EPlanAction::RefuseTypeCode:
        return "refuse: type code unknown";
    case EPlanAction::RefuseNotListed:
        return "refuse: not in the live listing";
    case EPlanAction::RefuseNoImage:
        return "refuse: no good image stored";
    case EPlanAction::RefuseOutside:
        return "refuse: outside the inventory's modules";
    // Shares the return after the switch, so that the function returns a text whatever value it is
    // given.
    case EPlanAction::RefuseDamaged:
        break;
    }
    return "refuse: stored image damaged";
}

// Takes the recorded code when there is one. Otherwise the type's listing name is looked up, and a
// name that is not found or gives 0 yields -1, which plan_action treats as unknown and refuses.
int stored_type_code(const TModuleRecord& record)
{
    BYTE nCode = 0;
    if (record.nTypeCode >= 0)
        return record.nTypeCode;
    return listing_type_code(record.sType, nCode) && nCode != 0 ? nCode : -1;
}

// The live counterpart of stored_type_code, with the same rules, so that the two results can be
// compared directly.
int live_type_code(const TModuleEntry& entry)
{
    BYTE nCode = 0;
    if (entry.nTypeCode >= 0)
        return entry.nTypeCode;
    return listing_type_code(entry.sType, nCode) && nCode != 0 ? nCode : -1;
}

// These words also go into the audit record and the JSON "result", so changing one changes all
// three outputs.
const char* module_result_name(EModuleResult result)
{
    switch (result) {
    case EModuleResult::Planned:
        return "planned";
    case EModuleResult::Verified:
        return "written and verified";
    case EModuleResult::Skipped:
        return "skipped";
    case EModuleResult::Refused:
        return "refused";
    case EModuleResult::Failed:
        return "failed";
    case EModuleResult::Interrupted:
        return "interrupted";
    case EModuleResult::NotStarted:
        break;
    }
    return "not started";
}

size_t TRestorePlan::count(EPlanAction action) const
{
    return static_cast<size_t>(std::count_if(
        modules.begin(), modules.end(), [&](const TPlanModule& m) { return m.action == action; }));
}

size_t TRestorePlan::count(EModuleResult result) const
{
    return static_cast<size_t>(std::count_if(
        modules.begin(), modules.end(), [&](const TPlanModule& m) { return m.result == result; }));
}

// The first test that applies wins, and the refusals come before fAll, so fAll can force a write
// over an equal module but not over a refusal. The order also decides which reason is given: a
// module outside the allowed set with no stored image is reported as outside.
EPlanAction plan_action(const TPlanModule& m, bool fAll)
{
    if (m.fOutside)
        return EPlanAction::RefuseOutside;
    if (!m.fStored)
        return EPlanAction::RefuseNoImage;
    if (!m.sDamage.empty())
        return EPlanAction::RefuseDamaged;
    if (!m.fLive)
        return EPlanAction::RefuseNotListed;
    // Codes decide: tarvex lists every code but five as "???".
    int nStored = stored_type_code(m.stored.record);
    int nLive = live_type_code(m.live);
    // Stored 5 and live 7 give RefuseType; stored 5 and live -1 give RefuseTypeCode, since a
    // mismatch can be claimed only when both codes are known.
    if (nStored >= 0 && nLive >= 0 && nStored != nLive)
        return EPlanAction::RefuseType;
    if (nStored < 0 || nLive < 0)
        return EPlanAction::RefuseTypeCode;
    if (fAll)
        return EPlanAction::Write;
    // The bytes, when read, decide (a live image that cannot be read is no
    // good one); else the listing, which an absent time stamp never makes
    // equal.
    if (!m.sCompareError.empty())
        return EPlanAction::Write;
    if (m.nLiveEqual >= 0)
        return m.nLiveEqual == 1 ? EPlanAction::Same : EPlanAction::Write;
    // All of these must hold for Same; one difference in version or time is enough for Write.
    bool fSame = m.live.fConfigured && m.live.sVersion == m.stored.record.sVersion &&
                 m.live.iso_time() == m.stored.record.sConfigTime;
    return fSame ? EPlanAction::Same : EPlanAction::Write;
}

std::vector<TPlanModule>
plan_modules(const std::map<int, TStoredImage>& stored, const std::vector<TModuleEntry>& live,
             const std::vector<int>& chosen, const std::vector<int>& allowed,
             const std::string& sAllowedWhere, const std::map<int, std::string>& retired, bool fAll)
{
    // Points into live, which outlasts the map. If live lists a module twice, the later entry is
    // used.
    std::map<int, const TModuleEntry*> liveBy;
    for (const TModuleEntry& e : live)
        liveBy[e.nModule] = &e;
    std::set<int> numbers(chosen.begin(), chosen.end());
    // With no modules chosen, the plan takes all stored and all live ones, less retired modules no
    // longer live, less those not in allowed. Stored 1, 2, 3, live 2, 3, 4, with 1 retired and 2
    // and 3 allowed, gives 2 and 3.
    if (chosen.empty()) {
        for (const auto& s : stored)
            if (!retired.count(s.first) || liveBy.count(s.first))
                numbers.insert(s.first);
        for (const auto& l : liveBy)
            numbers.insert(l.first);
        // binary_search needs allowed in ascending order. erase returns the next element, which
        // keeps the walk valid while elements go.
        if (!allowed.empty())
            for (auto it = numbers.begin(); it != numbers.end();)
                it = std::binary_search(allowed.begin(), allowed.end(), *it) ? std::next(it)
                                                                             : numbers.erase(it);
    }
    std::vector<TPlanModule> modules;
    for (int nModule : numbers) {
        TPlanModule m;
        m.nModule = nModule;
        auto s = stored.find(nModule);
        if (s != stored.end()) {
            m.fStored = true;
            m.stored = s->second;
        }
        auto l = liveBy.find(nModule);
        if (l != liveBy.end()) {
            m.fLive = true;
            m.live = *l->second;
        }
        // Reached only by modules chosen by number, as the default set was cut to allowed above.
        // They stay in the plan as refusals, so the person who chose them sees why.
        if (!allowed.empty() && !std::binary_search(allowed.begin(), allowed.end(), nModule)) {
            m.fOutside = true;
            m.sOutsideWhere = sAllowedWhere;
        }
        m.action = plan_action(m, fAll);
        modules.push_back(m);
    }
    return modules;
}

std::string module_number_text(int nModule)
{
    return (nModule < 10 ? "0" : "") + std::to_string(nModule);
}

namespace {

std::string or_absent(const std::string& time) { return time.empty() ? "absent" : time; }

// Why a "same" or "write" was decided, when it was not the listing alone.
std::string action_note(const TPlanModule& m)
{
    switch (m.action) {
    case EPlanAction::RefuseDamaged:
        return " (" + m.sDamage + ")";
    case EPlanAction::RefuseOutside:
        return " (" + m.sOutsideWhere + ")";
    case EPlanAction::RefuseType:
        return " (code " + std::to_string(stored_type_code(m.stored.record)) + ", live " +
               std::to_string(live_type_code(m.live)) + ")";
    case EPlanAction::RefuseTypeCode:
        // Only the stored side is named when both codes are unknown.
        if (stored_type_code(m.stored.record) < 0)
            return " (run " + m.stored.sRun + " recorded only \"" + m.stored.record.sType +
                   "\": a new backup records the code)";
        return " (tarvex gave no code for the live \"" + m.live.sType + "\")";
    default:
        break;
    }
    if (!m.sCompareError.empty())
        return " (live image unreadable: " + m.sCompareError + ")";
    if (m.nLiveEqual == 1)
        return " (bytes equal)";
    if (m.nLiveEqual == 0)
        return " (bytes differ)";
    // Has no bracket at the front because it continues the word before it: "same listing line
    // (bytes not compared)".
    if (m.action == EPlanAction::Same)
        return " listing line (bytes not compared)";
    return "";
}

// A configuration time for JSON: null when absent, as "list --json" has it.
nlohmann::ordered_json json_time(const std::string& time)
{
    return time.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(time);
}

// A type code for JSON: null when unknown.
nlohmann::ordered_json json_code(int nCode)
{
    return nCode < 0 ? nlohmann::ordered_json() : nlohmann::ordered_json(nCode);
}

std::string counted(size_t n, const char* what) { return std::to_string(n) + " " + what; }

} // namespace

std::string plan_text(const TRestorePlan& plan)
{
    std::string text =
        "restore plan of " + plan.sExchange + " (" + plan.sAddress + ") from " +
        (plan.sRun.empty() ? std::string("the newest good images") : "run " + plan.sRun) + ":\n";
    char line[640];
    std::snprintf(line, sizeof line, "%-6s  %-18s  %-4s  %-8s  %-19s  %-4s  %-8s  %-19s  %s\n",
                  "MODULE", "RUN", "TYPE", "VERSION", "STORED TIME", "LIVE", "VERSION", "LIVE TIME",
                  "ACTION");
    text += line;
    for (const TPlanModule& m : plan.modules) {
        const TModuleRecord& r = m.stored.record;
        std::string action = plan_action_text(m.action) + action_note(m);
        // The widths must match the header's above. The temporary strings behind the c_str() calls
        // live until snprintf returns.
        std::snprintf(line, sizeof line, "%-6s  %-18s  %-4s  %-8s  %-19s  %-4s  %-8s  %-19s  %s\n",
                      module_number_text(m.nModule).c_str(),
                      m.fStored ? m.stored.sRun.c_str() : "-", m.fStored ? r.sType.c_str() : "-",
                      m.fStored ? r.sVersion.c_str() : "-",
                      m.fStored ? or_absent(r.sConfigTime).c_str() : "-",
                      m.fLive ? m.live.sType.c_str() : "-", m.fLive ? m.live.sVersion.c_str() : "-",
                      m.fLive ? or_absent(m.live.iso_time()).c_str() : "-", action.c_str());
        text += line;
    }
    // Refusals are what is left: 10 modules with 6 to write and 3 the same give 1 refused. A new
    // refusing action is counted without a change here.
    size_t nRefused =
        plan.modules.size() - plan.count(EPlanAction::Write) - plan.count(EPlanAction::Same);
    text += counted(plan.count(EPlanAction::Write), "to write") + ", " +
            counted(plan.count(EPlanAction::Same), "the same") + ", " +
            counted(nRefused, "refused") + "\n";
    for (const std::string& note : plan_notes(plan))
        text += "note: " + note + "\n";
    return text;
}

std::vector<std::string> plan_notes(const TRestorePlan& plan)
{
    std::vector<std::string> notes;
    for (const auto& u : plan.unreadable)
        notes.push_back("the manifest of run " + u.first +
                        " cannot be read, so what it holds is unknown: " + u.second);
    for (const std::string& note : address_notes(plan))
        notes.push_back(note);
    return notes;
}

std::vector<std::string> address_notes(const TRestorePlan& plan)
{
    // Keyed by run, so each run gives one note however many modules come from it. Refused modules
    // and images with no recorded address add none.
    std::map<std::string, std::string> elsewhere; // run -> its address
    for (const TPlanModule& m : plan.modules)
        if (m.fStored && (m.action == EPlanAction::Write || m.action == EPlanAction::Same) &&
            !m.stored.sAddress.empty() && m.stored.sAddress != plan.sInventoryAddress)
            elsewhere[m.stored.sRun] = m.stored.sAddress;
    std::vector<std::string> notes;
    for (const auto& run : elsewhere)
        notes.push_back("run " + run.first + " read " + plan.sExchange + " at " + run.second +
                        "; the inventory now gives " + plan.sInventoryAddress +
                        ": make sure this is the exchange meant");
    return notes;
}

std::string failure_text(const TPlanModule& m)
{
    const TModuleWrite& w = m.write;
    std::string text = std::string("at ") + restore_step_name(w.step) + ": ";
    // Example: "at compare: other bytes from offset 0x00001F (31) on (4 bytes differ; read back
    // 4096 of 4096)". A compare step without differing bytes has its reason in sError. front()
    // needs at least one range, which a diff that is not identical has to supply.
    if (w.step == ERestoreStep::Compare && !w.diff.identical())
        return text + "other bytes from offset " + offset_text(w.diff.ranges.front().nFirst) +
               " on (" + std::to_string(w.diff.nBytes) + " bytes differ; read back " +
               std::to_string(w.nReadBack) + " of " + std::to_string(m.stored.record.nSize) + ")";
    return text + w.sError;
}

std::string report_line(const TPlanModule& m)
{
    std::string text =
        "module " + module_number_text(m.nModule) + ": " + module_result_name(m.result);
    switch (m.result) {
    case EModuleResult::Verified:
        text +=
            " (" + std::to_string(m.stored.record.nSize) + " bytes of run " + m.stored.sRun + ")";
        break;
    case EModuleResult::Skipped:
        // Only bytes read and found equal say that the module holds them.
        text += m.nLiveEqual == 1 ? ": the module holds its stored image" + action_note(m)
                                  : ": same" + action_note(m);
        break;
    // substr(8) is valid because a refused module has a refusing action; "write" is shorter than
    // eight characters and would make substr throw.
    case EModuleResult::Refused:
        // "refuse: type differs" said as "refused: type differs"
        text += ": " + std::string(plan_action_text(m.action)).substr(8) + action_note(m);
        break;
    case EModuleResult::Failed:
    case EModuleResult::Interrupted:
        text += " " + failure_text(m);
        break;
    default:
        break;
    }
    return text + "\n";
}

// Every result but Planned is counted, so the numbers add up to the plan's size once the restore
// has been carried out.
std::string report_summary(const TRestorePlan& plan)
{
    return plan.sExchange + ": " +
           counted(plan.count(EModuleResult::Verified), "written and verified") + ", " +
           counted(plan.count(EModuleResult::Skipped), "skipped") + ", " +
           counted(plan.count(EModuleResult::Refused), "refused") + ", " +
           counted(plan.count(EModuleResult::Failed), "failed") + ", " +
           counted(plan.count(EModuleResult::Interrupted), "interrupted") + ", " +
           counted(plan.count(EModuleResult::NotStarted), "not started") + "\n";
}

// fDone adds the result of each module; without it the document is the plan alone. Absent values
// are null in the stored and live parts, while later keys such as the comparison and the offset
// are left out.
std::string restore_json(const TRestorePlan& plan, bool fDone)
{
    nlohmann::ordered_json doc;
    doc["exchange"] = plan.sExchange;
    doc["address"] = plan.sAddress;
    doc["run"] = plan.sRun.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(plan.sRun);
    doc["notes"] = plan_notes(plan);
    // Set up front so that a plan without modules gives an empty array, not a missing key.
    doc["modules"] = nlohmann::ordered_json::array();
    for (const TPlanModule& m : plan.modules) {
        nlohmann::ordered_json j;
        j["module"] = m.nModule;
        if (m.fStored) {
            const TModuleRecord& r = m.stored.record;
            j["stored"] = {{"run", m.stored.sRun},
                           {"type", r.sType},
                           {"type_code", json_code(stored_type_code(r))},
                           {"version", r.sVersion},
                           {"config_time", json_time(r.sConfigTime)},
                           {"size", r.nSize},
                           {"sha256", r.sSha256}};
            if (!m.sDamage.empty())
                j["stored"]["damage"] = m.sDamage;
        } else {
            j["stored"] = nullptr;
        }
        if (m.fLive)
            j["live"] = {{"type", m.live.sType},
                         {"type_code", json_code(live_type_code(m.live))},
                         {"version", m.live.sVersion},
                         {"config_time", json_time(m.live.iso_time())},
                         {"status", m.live.sStatus}};
        else
            j["live"] = nullptr;
        // No key at all when the bytes were not compared, so false means that they were read and
        // differ.
        if (m.nLiveEqual >= 0)
            j["live_bytes_equal"] = m.nLiveEqual == 1;
        if (!m.sCompareError.empty())
            j["compare_error"] = m.sCompareError;
        j["action"] = plan_action_text(m.action);
        if (fDone) {
            j["result"] = module_result_name(m.result);
            if (m.result == EModuleResult::Failed || m.result == EModuleResult::Interrupted) {
                j["step"] = restore_step_name(m.write.step);
                if (m.write.step == ERestoreStep::Compare && !m.write.diff.identical())
                    j["offset"] = m.write.diff.ranges.front().nFirst;
                j["reason"] = failure_text(m);
            }
            if (m.result == EModuleResult::Verified || m.result == EModuleResult::Failed)
                j["seconds"] = m.nSeconds;
        }
        doc["modules"].push_back(j);
    }
    return doc.dump(2) + "\n";
}
