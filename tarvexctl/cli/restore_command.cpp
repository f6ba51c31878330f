// tarvexctl restore HOST[:PORT] MODULE FILE: the safe restore. The image is
// checked before anything is started, the operator confirms with the
// module's own listing in view, tarvex writes it, and the module is read
// back and compared byte for byte. With --store, the restore of a whole
// exchange from its backups (cli/restore_exchange.cpp).
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "cli/commands.h"
#include "cli/restore_exchange.h"
#include "cli/terminal_display.h"
#include "fleet/module_restore.h"
#include "image/image.h"

namespace {

// Asks on the terminal; true when the operator typed the module number.
bool confirm(const std::string& question, int nModule)
{
    // The number in the prompt and the answer expected both come from the parsed nModule, not from
    // the text on the command line.
    return ask_to_type(question + "\nType the module number (" + std::to_string(nModule) +
                           ") to write it, anything else to stop: ",
                       std::to_string(nModule));
}

// The arguments of the single-module form. The three strings are copied from the operand list in
// the callback; the module stays text until run_restore parses it. fYes serves the whole-exchange
// form too, which gets a copy.
struct TRestoreArgs {
    std::string sTarget;
    std::string sModule;
    std::string sFile;
    bool fYes = false;
    bool fNoVerify = false;
};

// The image to write, loaded and checked before anything else: an invalid
// one never leaves this machine.
EOutcome load_checked_image(const std::string& sFile, TBytes& image, TImageReport& report)
{
    std::string sError;
    if (!load_file(sFile, image, sError)) {
        print_error(sFile + ": " + sError + "; nothing was sent");
        return EOutcome::ImageInvalid;
    }
    // The report is handed back as well as judged, since confirm_write takes the image's time
    // stamp from its header.
    report = inspect_image(image);
    if (!report.fValid) {
        print_error(sFile + ": not a valid image: " + verdict_text(report) + "; nothing was sent");
        return EOutcome::ImageInvalid;
    }
    return EOutcome::Ok;
}

// The listing's entry of module `nModule`: a module that does not answer
// the listing is not written.
EOutcome find_in_listing(const TExchangeAccess& access, int nModule, TModuleEntry& entry)
{
    std::vector<TModuleEntry> modules;
    std::string sError;
    EOutcome outcome = EOutcome::Ok;
    {
        // The scope ends the display before an error is printed here or the caller asks its
        // question.
        CTerminalDisplay display;
        display.show_listing(access.target.text());
        outcome = list_modules(access, modules, sError);
    }
    if (outcome != EOutcome::Ok) {
        print_error(sError + "; nothing was written");
        return outcome;
    }
    for (const TModuleEntry& m : modules) {
        if (m.nModule == nModule) {
            // Copied out because the list is local to this function; the caller uses the entry for
            // its question.
            entry = m;
            return EOutcome::Ok;
        }
    }
    print_error("module " + std::to_string(nModule) + " did not answer the listing of " +
                access.target.text() + "; nothing was written");
    // The listing itself succeeded here: the exchange answered, but this module did not, and that
    // counts as Unreachable too.
    return EOutcome::Unreachable;
}

// Asks the operator, with the image and the module's own listing in view.
EOutcome confirm_write(const TRestoreArgs& args, const TExchangeAccess& access, int nModule,
                       const TBytes& image, const TImageReport& report, const TModuleEntry& entry)
{
    // The image's time stamp stands beside the module's configuration time, so that the operator
    // can see when an older image would replace a newer configuration.
    std::string question = "Write " + args.sFile + " (" + std::to_string(image.size()) +
                           " bytes, time stamp " + clock_text(report.head.time) + ") into module " +
                           std::to_string(nModule) + " (" + entry.sType + " version " +
                           entry.sVersion + ", configured " +
                           (entry.fConfigured ? entry.iso_time() : std::string("absent")) +
                           ") of " + access.target.text() + "?";
    if (confirm(question, nModule))
        return EOutcome::Ok;
    print_error("not confirmed; nothing was written");
    // A declined question has the same outcome as a wrong command line; nothing has been written
    // at this point.
    return EOutcome::Usage;
}

// What a failed write or verification came to, said for the operator.
EOutcome report_failure(const TRestoreArgs& args, int nModule, size_t nImage, const TModuleWrite& w)
{
    std::string sModule = std::to_string(nModule);
    // The order of the cases matters. A local failure to read the file back is told apart before
    // the general read-back failure, and what is left is a mismatch. That last case takes the
    // first differing range, so it relies on w.diff holding at least one.
    if (w.step == ERestoreStep::Write)
        print_error("writing module " + sModule + " failed: " + w.sError);
    else if (w.fLocal)
        print_error("cannot read the image read back: " + w.sError);
    else if (w.step == ERestoreStep::ReadBack)
        print_error("module " + sModule + " was written, but reading it back failed: " + w.sError);
    else
        print_error("verification failed: module " + sModule + " holds other bytes than " +
                    args.sFile + " from offset " + offset_text(w.diff.ranges.front().nFirst) +
                    " on (" + std::to_string(w.diff.nBytes) + " bytes differ; read back " +
                    std::to_string(w.nReadBack) + " of " + std::to_string(nImage) + ")");
    // The outcome was settled by write_and_verify; this function only puts it into words.
    return w.outcome;
}

// Checks that need no exchange come first: module number, image, and whether a question can be
// asked. Then the access is prepared, the checked bytes are put into a private copy, the module is
// looked up in the listing, the operator confirms, and only then is anything written. Each step
// returns on failure, so no later step runs on unchecked input.
EOutcome run_restore(const TCtlOptions& ctl, const TRestoreArgs& args)
{
    std::string sError;
    int nModule = 0;
    if (!parse_module_number(args.sModule, nModule, sError)) {
        print_error(sError);
        return EOutcome::Usage;
    }
    TBytes image;
    TImageReport report;
    EOutcome outcome = load_checked_image(args.sFile, image, report);
    if (outcome != EOutcome::Ok)
        return outcome;
    bool fAsk = !args.fYes;
    // Descriptor 0 is standard input. Testing it here stops an unattended run without --yes before
    // the exchange is contacted, instead of at a question nobody can answer.
    if (fAsk && isatty(0) != 1) {
        print_error("refusing to write module " + std::to_string(nModule) +
                    " unconfirmed: standard input is not a terminal; pass --yes to confirm");
        return EOutcome::Usage;
    }
    TExchangeAccess access;
    if (!prepare_access(ctl, args.sTarget, access, outcome))
        return outcome;
    // What is written is the copy that was checked, whatever happens to the
    // operator's file meanwhile.
    CScratchDir scratch;
    if (!scratch.ok()) {
        print_error("cannot make a temporary directory: " + scratch.error());
        return EOutcome::LocalError;
    }
    // This path and the one for the read-back lie inside the scratch directory, so scratch has to
    // stay in scope until write_and_verify is done.
    std::string sent = scratch.file("image.bin");
    if (!write_private_file(sent, image, sError)) {
        print_error(sError);
        return EOutcome::LocalError;
    }

    TModuleEntry entry;
    // The listing is taken with --yes as well: skipping the question does not skip the rule that a
    // module missing from the listing is not written.
    outcome = find_in_listing(access, nModule, entry);
    if (outcome == EOutcome::Ok && fAsk)
        outcome = confirm_write(args, access, nModule, image, report, entry);
    if (outcome != EOutcome::Ok)
        return outcome;
    // Declared outside the block so that the result outlives the display, which must be gone
    // before a result is printed.
    TModuleWrite w;
    {
        CTerminalDisplay display;
        // Starts at Write so that the first progress of the write clears nothing.
        ERestoreStep shown = ERestoreStep::Write;
        // Both the bytes and the path of their copy are passed: `image` is what was checked, and
        // `sent` is the file holding those same bytes. The flag is inverted, since the option says
        // what not to do.
        w = write_and_verify(access, nModule, image, sent, scratch.file("readback.bin"),
                             !args.fNoVerify, [&](ERestoreStep step, const TProgress& p) {
                                 // Clears the display only when the step changes. Progress for
                                 // Write, Write, ReadBack clears once, at the third call, so that
                                 // the verify line does not start on top of the write line.
                                 if (step != shown)
                                     display.clear();
                                 shown = step;
                                 display.show_transfer(
                                     step == ERestoreStep::Write ? "write" : "verify", p);
                             });
    }
    if (!w.ok())
        return report_failure(args, nModule, image.size(), w);
    // Without the read-back the message says only that the module took the bytes, not that it
    // holds them; the outcome is Ok in both cases.
    if (args.fNoVerify) {
        std::printf("written: module %d of %s took the %zu bytes of %s (not verified)\n", nModule,
                    access.target.text().c_str(), image.size(), args.sFile.c_str());
        return EOutcome::Ok;
    }
    std::printf("verified: module %d of %s holds the %zu bytes of %s\n", nModule,
                access.target.text().c_str(), image.size(), args.sFile.c_str());
    return EOutcome::Ok;
}

} // namespace

void add_restore_command(CLI::App& app, TCtlOptions& ctl)
{
    // Two forms share one subcommand: args holds the single-module form, whole the exchange form,
    // and operands the words as typed. Which form applies is known only in the callback, once the
    // options have been parsed.
    auto args = std::make_shared<TRestoreArgs>();
    auto whole = std::make_shared<TRestoreExchangeArgs>();
    auto operands = std::make_shared<std::vector<std::string>>();
    CLI::App* restore = app.add_subcommand(
        "restore", "write an image into a module, after checking it and asking, then read the "
                   "module back and compare; with --store, the modules of a whole exchange "
                   "from its backups, planned, confirmed and verified one at a time");
    restore->footer("Forms:\n  tarvexctl restore [OPTIONS] HOST[:PORT] MODULE FILE\n"
                    "  tarvexctl restore --store DIR --inventory FILE [OPTIONS] NAME [MODULE...]");
    // One open list, because the number and meaning of the words depend on --store. The parser
    // therefore cannot enforce a count, and the callback does it.
    restore->add_option("OPERANDS", *operands,
                        "HOST[:PORT] MODULE FILE: the exchange's communication server, the "
                        "module number (0 to 254) and the image to write; with --store: the "
                        "exchange's NAME in the inventory and the modules to restore (default: "
                        "every module)");
    restore->add_flag("-y,--yes", args->fYes, "write without asking (needed without a terminal)");
    restore->add_flag("--no-verify", args->fNoVerify, "do not read the module back");
    CLI::Option* store =
        restore->add_option("--store", whole->sStore, "restore from this backup store")
            ->type_name("DIR");
    CLI::Option* inventory =
        restore
            ->add_option("--inventory", whole->sInventory,
                         "with --store: the inventory that gives the exchange's address and "
                         "password")
            ->type_name("FILE");
    // Collects the options that make sense only with --store, so that the loop below can tie each
    // to it. A new option of that kind belongs in this list, or the single-module form would
    // accept it and ignore it.
    std::vector<CLI::Option*> storeOnly = {
        inventory,
        restore
            ->add_option("--run", whole->sRun,
                         "with --store: the images of this run (default: each module's "
                         "newest image stored ok)")
            ->type_name("RUN"),
        restore->add_flag("--plan", whole->fPlan,
                          "with --store: print the plan and write nothing (the listing, and "
                          "the modules whose listing line equals the stored one, are read)"),
        restore->add_flag("--all", whole->fAll,
                          "with --store: write also the modules that hold their stored image"),
        restore->add_flag("--compare", whole->fCompare,
                          "with --store: read every live image and compare its bytes (by "
                          "default only those whose listing line equals the stored one)"),
        restore->add_flag("--trust-listing", whole->fTrustListing,
                          "with --store: skip a module whose listing line equals the stored "
                          "one without reading it"),
        restore->add_flag("--keep-going", whole->fKeepGoing,
                          "with --store: go on with the other modules after one fails"),
        restore->add_flag("--json", whole->fJson, "with --store: the plan and report as JSON"),
        restore
            ->add_option("--wait-lock", whole->nWaitLock,
                         "with --store: seconds to wait for another process that holds the "
                         "exchange, 0 to 86400 (default 0)")
            ->type_name("SECONDS")
            ->check(Finite_Number)
            ->check(CLI::Range(0.0, 86400.0)),
        restore
            ->add_option("--confirm-timeout", whole->nConfirmTimeout,
                         "with --store: seconds the question waits for the exchange's name "
                         "before the restore stops with nothing written, above 0 and up to "
                         "86400 (default 600)")
            ->type_name("SECONDS")
            ->check(Finite_Number)
            ->check(CLI::Range(0.0, 86400.0))
            ->check(CLI::Validator(
                [](std::string& text) {
                    // The range above admits its lower bound, so 0 has to be refused here. An
                    // empty string means accepted: 0.5 passes, while 0 gives the message.
                    return std::strtod(text.c_str(), nullptr) > 0
                               ? std::string()
                               : "the question needs a time limit above 0";
                },
                "")),
        restore
            ->add_option("--to", whole->sTo,
                         "with --store: rehearse on this twin instead of the inventory's "
                         "address: written and verified alike, but without the exchange's "
                         "lock and nothing recorded in the store (which may be read-only)")
            ->type_name("HOST[:PORT]"),
    };
    CLI::Option* auditFile =
        restore->add_option("--audit-file", whole->sAuditFile)->type_name("FILE");
    auditFile->group(""); // hidden: rehearsals and tests keep the audit trail out of syslog
    storeOnly.push_back(auditFile);
    storeOnly.push_back(restore->add_flag("--no-audit", whole->fNoAudit,
                                          "with --store: write even where no audit record can "
                                          "be kept (no system log and no audit file)"));
    // The need goes both ways, so --store without --inventory is refused by the parser just as the
    // reverse is.
    inventory->needs(store);
    store->needs(inventory);
    for (CLI::Option* option : storeOnly)
        option->needs(store);
    restore->callback([&ctl, args, whole, operands, store] {
        // Counts occurrences of the option rather than looking at its value, so the form depends
        // on whether --store was given and not on its text.
        if (store->count() > 0) {
            if (operands->empty()) {
                print_error("restore --store wants the exchange's NAME (tarvexctl --help shows "
                            "the usage)");
                ctl.outcome = EOutcome::Usage;
                return;
            }
            whole->sName = operands->front();
            // The first word is the exchange and the rest are modules: "east 3 5" gives the name
            // east and the modules 3 and 5, and "east" alone leaves the list empty, which stands
            // for every module. Taking begin() + 1 relies on the check for an empty list above.
            whole->modules.assign(operands->begin() + 1, operands->end());
            // --yes is registered once and bound to args, so it has to be copied for the exchange
            // form.
            whole->fYes = args->fYes;
            // Refused rather than ignored, so that nobody takes the option to have had an effect.
            if (args->fNoVerify) {
                print_error("restore --store always reads the modules back: --no-verify is for "
                            "a single module");
                ctl.outcome = EOutcome::Usage;
                return;
            }
            ctl.outcome = run_restore_exchange(ctl, *whole);
            return;
        }
        // Exactly three words, which makes the indexes 0 to 2 below valid. A single-module restore
        // given with too few or too many ends here, before any file is loaded.
        if (operands->size() != 3) {
            print_error("restore wants HOST[:PORT] MODULE FILE, or --store DIR --inventory FILE "
                        "NAME [MODULE...] (tarvexctl --help shows the usage)");
            ctl.outcome = EOutcome::Usage;
            return;
        }
        args->sTarget = (*operands)[0];
        args->sModule = (*operands)[1];
        args->sFile = (*operands)[2];
        ctl.outcome = run_restore(ctl, *args);
    });
}
