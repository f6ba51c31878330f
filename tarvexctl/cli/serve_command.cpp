// tarvexctl serve: the store as a read-only web page, with its JSON under
// /api and /metrics, until SIGINT or SIGTERM.
#include <cstdio>
#include <iostream>
#include <mutex>

#include "cli/commands.h"
#include "exchange/runner.h"
#include "fleet/inventory.h"
#include "store/status.h"
#include "storeformat/run_names.h"
#include "web/server.h"

namespace {

// Turns the text options into values, wires up the events and hands over to serve_store, whose
// outcome is returned. A bad inventory, duration or time returns before serve_store is called.
EOutcome run_serve(const TServeSettings& settings, const std::string& sMaxAge,
                   const std::string& sNow, bool fQuiet, const std::string& sInventory)
{
    // The caller's settings are const, so the parsed values go into a copy. The event callbacks
    // refer to this copy too, which is why it has to live until serve_store returns.
    TServeSettings chosen = settings;
    std::vector<std::string> inventoryErrors;
    if (!sInventory.empty()) {
        if (!inventory_names(sInventory, chosen.inventory, inventoryErrors)) {
            for (const std::string& e : inventoryErrors)
                print_error(e);
            print_error("inventory refused");
            return EOutcome::InventoryInvalid;
        }
        // Set only once the names have loaded, and kept apart from them: an empty list of names
        // alone would not tell whether an inventory was given.
        chosen.fInventory = true;
    }
    // The default goes through here as well, since it is kept as text ("26h") like a value that
    // was typed.
    if (!parse_duration(sMaxAge, chosen.nMaxAge)) {
        print_error("--max-age wants a duration such as 26h, 90m or 2d, not '" + sMaxAge + "'");
        return EOutcome::Usage;
    }
    // An empty text means that the option was not given; tNow then keeps the value it had in the
    // settings.
    if (!sNow.empty() && !parse_any_stamp(sNow, chosen.tNow)) {
        print_error("--now wants YYYYMMDDTHHMMSSZ or YYYY-MM-DDTHH:MM:SSZ, not '" + sNow + "'");
        return EOutcome::Usage;
    }
    // Declared outside the log callback, so that all calls share one mutex; one made inside it
    // would lock nothing out.
    std::mutex logLock;
    TServeEvents events;
    events.warning = [](const std::string& text) { print_error("serve: warning: " + text); };
    events.ready = [&](const std::string& url) {
        std::cout << "tarvexctl serve: " << url << " (store " << chosen.sStore << ")" << std::endl;
    };
    // Quiet leaves out only the line per request: warnings, the ready line and the errors at the
    // end are still printed.
    if (!fQuiet)
        events.log = [&](const std::string& line) {
            // Requests are answered on several threads, and each line is written whole before the
            // next one starts.
            std::lock_guard<std::mutex> lock(logLock);
            std::fprintf(stderr, "%s\n", line.c_str());
        };
    // Only asks whether a signal has come; ending the service is left to serve_store, so the
    // errors below are still printed after it.
    events.stop = [] { return interrupt_signal() != 0; };
    std::vector<std::string> errors;
    EOutcome outcome = serve_store(chosen, events, errors);
    for (const std::string& e : errors)
        print_error("serve: " + e);
    return outcome;
}

} // namespace

void add_serve_command(CLI::App& app, TCtlOptions& ctl)
{
    // Shared with the callback, which runs after this function has returned. Options that need no
    // further parsing write straight into the settings; the age, the time and the inventory's path
    // stay text until run_serve reads them.
    auto settings = std::make_shared<TServeSettings>();
    auto maxAge = std::make_shared<std::string>("26h");
    auto fQuiet = std::make_shared<bool>(false);
    auto now = std::make_shared<std::string>();
    CLI::App* serve = app.add_subcommand(
        "serve", "the store as a read-only web page (fleet, exchanges, modules, diffs, "
                 "downloads), its JSON under /api and /metrics");
    serve->add_option("--store", settings->sStore, "the store of tarvexctl backup")->required();
    // The port in the help comes from the constant, so the two cannot drift apart; the address
    // beside it is plain text and has to be kept in step by hand.
    serve->add_option("--listen", settings->sListen,
                      "ADDR:PORT or [V6]:PORT to listen on (default 127.0.0.1:" +
                          std::to_string(Serve_DefaultPort) +
                          "); any address but this host's loopback wants --tls-cert, --tls-key "
                          "and --users");
    serve->add_option("--tls-cert", settings->sTlsCert, "PEM certificate (chain) for HTTPS");
    serve->add_option("--tls-key", settings->sTlsKey, "PEM private key of the certificate");
    serve->add_option("--users", settings->sUsers,
                      "who may read: 'name:HASH' lines, crypt(3) hashes as openssl passwd -6 "
                      "makes; the file must not be readable by group or others; wants TLS");
    serve->add_option("--max-age", *maxAge,
                      "what the page judges stale, as status --max-age (default 26h)");
    // Both bounds are allowed: 1 and 64 pass, while 0 or 65 is refused during the parse and the
    // callback does not run.
    serve
        ->add_option("--connections", settings->nConnections,
                     "requests answered at once (threads); more wait their turn, a slow client "
                     "holds none (default 8)")
        ->check(CLI::Range(1, 64));
    serve
        ->add_option("--connection-time", settings->nConnectionSeconds,
                     "seconds a connection may last, its requests included; then it is closed "
                     "(default 60)")
        ->check(CLI::Range(1.0, 3600.0));
    serve->add_flag("--quiet", *fQuiet, "no line per request on standard error");
    auto inventory = std::make_shared<std::string>();
    serve->add_option("--inventory", *inventory,
                      "the inventory: its exchanges never backed up are shown, those it no "
                      "longer names are marked so (read at start)");
    // For tests and drills: the pages as at another time.
    serve->add_option("--now", *now, "")->group("");
    // The version is copied when the command runs, not when it is registered, so ctl may still be
    // filled in between. ctl is held by reference and must outlive the parse.
    serve->callback([&ctl, settings, maxAge, now, fQuiet, inventory] {
        settings->sVersion = ctl.sVersion;
        ctl.outcome = run_serve(*settings, *maxAge, *now, *fQuiet, *inventory);
    });
}
