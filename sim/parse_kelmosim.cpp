/*
 * Turns the command line into settings, and the settings into the modules of each simulated
 * exchange. parse_kelmosim_args walks the arguments once, using one table for flags and one list
 * for options with a value, and finishes with the checks that need several options at once.
 * build_exchanges expects settings that passed those checks. It layers the modules, from the base
 * or demo set through those for every exchange to those for one exchange, and gives each an image.
 * Modules whose images would be equal share one copy. A failure in either step returns false with
 * the reason in sError.
 */
#include "parse_kelmosim.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <map>
#include <memory>

#include "base/file_io.h"
#include "cfg.h"

namespace {

// The limits and defaults are written out as text here. A change to a constant such as
// Sim_MaxImageSize, Sim_MaxReadBlock or Sim_MaxExchanges, or to a default in TModuleSetup, has to
// be repeated by hand.
const char* const sHelpText =
    "kelmosim - simulated exchange: the communication server kelmo and its modules\n"
    "\n"
    "Usage: kelmosim [options]\n"
    "\n"
    "Server:\n"
    "  --port N            listen on 127.0.0.1:N; 0 picks a free port (default 10001)\n"
    "  --port-file FILE    once listening, write the port and a newline to FILE\n"
    "  --share-port        bind with SO_REUSEPORT, so that another socket of the same\n"
    "                      user can hold the port (bound, not listening) and keep it\n"
    "                      refusing connections once the simulator has ended\n"
    "  --password P        six-character binary-mode password (default 537264)\n"
    "  --time-limit S      exit by itself after S seconds (default: no limit; it ends\n"
    "                      at SIGTERM or SIGINT)\n"
    "  --log FILE          log what is received, one line per item:\n"
    "                        C open | C text LINE | C pkt HEX | C error WHAT | C close\n"
    "                      (C: connection number from 1; LINE with \\xHH for other\n"
    "                      than printable ASCII; HEX: the payload without its length)\n"
    "  --save-dir DIR      save every image written into a module as DIR/module<NUM>.bin\n"
    "                      (with --exchanges, DIR/<K>/module<NUM>.bin for exchange K)\n"
    "  --exchanges N       serve N exchanges (1..4096) from this one process, each on\n"
    "                      a port of its own with its own modules; the port file\n"
    "                      gives exchange K's port on its line K; log lines begin\n"
    "                      K:C; with --port P other than 0, ports P to P+N-1\n"
    "  --write-time T      a write sets its module's time stamp to T (YYYY-MM-DDTHH:MM:SS)\n"
    "                      in place of the time of day (UTC); always at least one\n"
    "                      second after the module's previous time stamp\n"
    "  --help              this text\n"
    "  --version           print the version and exit\n"
    "\n"
    "Modules:\n"
    "  --demo              modules 1, 2, 5, 17 and 63, one of each type, ready to list\n"
    "                      and read; a --module of the same number replaces one\n"
    "  --from-run DIR/NAME[/RUN]\n"
    "                      the exchange NAME of the backup store DIR as its run RUN\n"
    "                      (default: the run \"latest\" names) recorded it: each\n"
    "                      module's type, version, time stamp, status and stored\n"
    "                      image (a module that failed in RUN: its image of the\n"
    "                      newest earlier run that stored it); the store is only\n"
    "                      read, every image checked against the run's manifest;\n"
    "                      a --module of the same number replaces one\n"
    "  --blank             every module without size= or image= holds a blank\n"
    "                      configuration: the 41-byte header alone, time absent\n"
    "                      unless time= is given\n"
    "  --module SETUP      add a module (repeatable); SETUP is key=value,...:\n"
    "      num=N           module number 0..254 (required)\n"
    "      exchange=K      in exchange K of --exchanges only, replacing the module\n"
    "                      of the same number that the others have\n"
    "      type=T          type code 0..255 (default 1)\n"
    "      version=V       software version word 0..65535 (default 10000)\n"
    "      time=T          YYYY-MM-DDTHH:MM:SS or absent (default absent)\n"
    "      status=S        status byte: the listing reply gets a 12th body byte\n"
    "      size=S          generate a valid image of S bytes, 41..381920 (default 241)\n"
    "      image=FILE      serve the image in FILE, unchanged\n"
    "      block=B         bytes per read reply, 1..185 (default 185)\n"
    "    faults:\n"
    "      silent          never answer\n"
    "      silent-after=N  stop answering after N answers\n"
    "      silent-read     answer the listing and writes, never a read (a write\n"
    "                      ends, and its read-back waits)\n"
    "      dup-offset=K    data block K (from 2) repeats block K-1, offset and data\n"
    "      wrong-offset=K  data block K carries its offset plus 1\n"
    "      corrupt-sum     serve the image with byte 39 inverted\n"
    "      oversize=K      data block K claims 100 bytes more than it carries\n"
    "      end-offset=V    offset field of the end block (default: the offset asked)\n"
    "      early-end=B     end the image after B bytes\n"
    "      extra=N         serve N filler bytes after the image, before the end block\n"
    "      abort=N         answer the N-th message with message 10\n"
    "      alter-written=K store a written image with byte K plus 1 and the control\n"
    "                      sum made anew (a module that changes what it stores)\n"
    "    Blocks count from 1 at every read from offset 0; messages and answers\n"
    "    count over the whole run.\n"
    "\n"
    "The line, on every connection:\n"
    "  --delay-ms N            wait N ms before every answer, to within a few\n"
    "                          microseconds (a network's round trip)\n"
    "  --delay-first-only      only on the first connection (of each exchange), as\n"
    "                          the connection faults below\n"
    "\n"
    "Connection faults, on the first connection only (of each exchange, with\n"
    "--exchanges), unless --faults-every-connection:\n"
    "  --drop-after N          close on receiving binary packet N, before answering it\n"
    "  --send-after N:HEX      after answering packet N (0: after BINARYMODE-OK), send\n"
    "                          a packet with payload HEX (repeatable)\n"
    "  --send-raw-after N:HEX  the same, the bytes HEX as they are (repeatable)\n"
    "  --noise N               send N lines \"kelmo: noise K\" before the switch answer\n"
    "  --split-lf              send the LF of the switch answer 50 ms after its CR\n"
    "  --split-writes          write everything one byte per write, but the CR LF\n"
    "                          that ends the switch answer (see --split-lf)\n"
    "  --silent                accept and log, but never send a byte, not even the\n"
    "                          answer to the switch\n"
    "  --faults-every-connection  apply the connection faults to every connection\n"
    "\n"
    "The module faults (under --module) apply to every connection: they count\n"
    "over the whole run.\n"
    "\n"
    "Ends with status 0 on SIGTERM, SIGINT or the time limit; 2 on a bad command line;\n"
    "1 when it cannot start. At the end it stops listening before it closes the\n"
    "connection it serves, so a client that reconnects at once is refused.\n";

// Options without a value, and what each sets.
struct TFlagOption {
    const char* sName;
    // A plain function pointer, so the lambdas in the table must not capture anything.
    void (*set)(TSimSettings& settings);
};

// Each entry only sets a bool to true, so giving a flag twice has the same effect as giving it
// once.
const TFlagOption flagOptions[] = {
    {"--help", [](TSimSettings& s) { s.fHelp = true; }},
    {"--version", [](TSimSettings& s) { s.fVersion = true; }},
    {"--demo", [](TSimSettings& s) { s.fDemo = true; }},
    {"--blank", [](TSimSettings& s) { s.fBlank = true; }},
    {"--silent", [](TSimSettings& s) { s.faults.fSilent = true; }},
    {"--split-lf", [](TSimSettings& s) { s.faults.fSplitLf = true; }},
    {"--split-writes", [](TSimSettings& s) { s.faults.fSplitWrites = true; }},
    {"--faults-every-connection", [](TSimSettings& s) { s.fFaultsEveryConnection = true; }},
    {"--delay-first-only", [](TSimSettings& s) { s.fDelayFirstOnly = true; }},
    {"--share-port", [](TSimSettings& s) { s.fSharePort = true; }},
};

// Options that take a value (handled one by one below).
const char* const sValued[] = {"--port",       "--port-file",      "--password", "--time-limit",
                               "--log",        "--save-dir",       "--module",   "--drop-after",
                               "--send-after", "--send-raw-after", "--noise",    "--delay-ms",
                               "--exchanges",  "--write-time",     "--from-run"};

// Value of a decimal number within min..max; false for anything else.
bool parse_count(const std::string& text, unsigned long min, unsigned long max,
                 unsigned long& value)
{
    // The digit test matters because strtoul by itself would skip blanks and accept a sign,
    // turning "-1" into a huge number.
    if (text.empty() || text.size() > 10 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    // Base 10 is fixed, so "010" is ten and not an octal eight.
    unsigned long n = std::strtoul(text.c_str(), nullptr, 10);
    if (n < min || n > max)
        return false;
    value = n;
    return true;
}

// "N:HEX" of "--send-after" and "--send-raw-after".
bool parse_injection(const std::string& text, bool fRaw, TInjection& injection)
{
    // "2:0A0B" gives nAfter 2 and the bytes 0x0A 0x0B. A text without a colon is refused.
    size_t nColon = text.find(':');
    if (nColon == std::string::npos)
        return false;
    unsigned long nAfter = 0;
    // 0 is allowed and means before the first packet is answered, right after the switch to binary
    // mode.
    if (!parse_count(text.substr(0, nColon), 0, 0xFFFFFFFFul, nAfter))
        return false;
    TBytes bytes;
    if (!bytes_of_hex(text.substr(nColon + 1), bytes))
        return false;
    // A framed payload carries its length in 16 bits; raw bytes need some.
    if (bytes.size() > 0xFFFF || (fRaw && bytes.empty()))
        return false;
    // `injection` is filled only here, after each part has passed, so a refused text leaves it
    // unchanged.
    injection.nAfter = nAfter;
    injection.fRaw = fRaw;
    injection.bytes = std::move(bytes);
    return true;
}

// Leaves fSizeGiven and fTimeGiven false, so --blank turns a demo module into a bare header
// without a time, as if its size and time were mere defaults.
TModuleSetup demo_module(int nNum, BYTE nType, WORD nVersion, const char* sTime, DWORD nSize)
{
    TModuleSetup setup;
    setup.nNum = nNum;
    setup.nType = nType;
    setup.nVersion = nVersion;
    // The result is not looked at: a text that does not parse leaves the time absent, so the
    // literals in demo_modules must be well formed.
    parse_clock(sTime, setup.time);
    setup.nSize = nSize;
    return setup;
}

// What a generated image depends on: modules with the same key share it.
std::string image_key(const TModuleSetup& setup)
{
    // The key has to name each argument that make_module_image gets, or two modules would share an
    // image that fits only one of them. The module number is in it because it is the seed. Type
    // and version are left out, since they appear in the listing and not in the image.
    const BYTE* pClock = reinterpret_cast<const BYTE*>(&setup.time);
    return "generated " + std::to_string(setup.nSize) + " " + std::to_string(setup.nNum) + " " +
           hex_of(TBytes(pClock, pClock + sizeof(TClock)));
}

// Reads a whole image file of at most Sim_MaxImageSize bytes.
bool load_image(const std::string& path, TBytes& image, std::string& sError)
{
    std::string content;
    // The limit is passed to the reader, so a larger file is refused there. The content is not
    // checked for being a valid configuration, since a file is served unchanged.
    if (!read_file_bounded(path, Sim_MaxImageSize, TReadRules(), content, sError)) {
        // Puts the path in front of the reason that read_file_bounded left in sError.
        sError = "cannot open image " + path + ": " + sError;
        return false;
    }
    image.assign(content.begin(), content.end());
    return true;
}

// The options that depend on one another, once all are known.
bool check_together(const TSimSettings& settings, std::string& sError)
{
    // A recorded exchange is one exchange with its own modules.
    if (settings.fFromRun && settings.fDemo) {
        // A recorded run and the demo would both supply the starting modules, so only one of them
        // is accepted.
        sError = "--from-run and --demo exclude each other: the run gives the modules";
        return false;
    }
    if (settings.fFromRun && settings.nExchanges > 0) {
        sError = "--from-run and --exchanges exclude each other: a run is one exchange";
        return false;
    }
    // nExchanges stays 0 when --exchanges is not given; the simulator then serves one exchange.
    int nCount = std::max(settings.nExchanges, 1);
    // Exchanges take consecutive ports. From port 65530, six exchanges end at 65535 and are
    // accepted, while seven would need 65536. Port 0 is left out because then no range is asked
    // for.
    if (settings.nPort != 0 && settings.nPort + nCount - 1 > 65535) {
        sError = "--port " + std::to_string(settings.nPort) + " with --exchanges " +
                 std::to_string(nCount) + " goes past port 65535";
        return false;
    }
    for (const TModuleSetup& setup : settings.modules) {
        // Exchange 0 stands for every exchange and fits any count.
        if (setup.nExchange == 0)
            continue;
        std::string sModule = "module " + std::to_string(setup.nNum) + " of exchange " +
                              std::to_string(setup.nExchange);
        // Without --exchanges even "exchange=1" is refused, though one exchange is served.
        if (settings.nExchanges == 0) {
            sError = sModule + ": \"exchange\" wants --exchanges";
            return false;
        }
        if (setup.nExchange > settings.nExchanges) {
            sError =
                sModule + ": there are only " + std::to_string(settings.nExchanges) + " exchanges";
            return false;
        }
    }
    return true;
}

} // namespace

const char* kelmosim_help() { return sHelpText; }

// Fills `settings` as it goes, so they may be half changed when the result is false. For an option
// with a single value, the last one given wins, except --from-run, which is refused a second time.
// --module, --send-after and --send-raw-after add to a list. --help does not end the walk, so a
// bad option after it still fails.
bool parse_kelmosim_args(const std::vector<std::string>& args, TSimSettings& settings,
                         std::string& sError)
{
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& option = args[i];
        // Flags are looked up first because they take no value and must not use up the next
        // argument.
        const TFlagOption* pFlag =
            std::find_if(std::begin(flagOptions), std::end(flagOptions),
                         [&](const TFlagOption& flag) { return option == flag.sName; });
        if (pFlag != std::end(flagOptions)) {
            pFlag->set(settings);
            continue;
        }
        // Tested before the value is asked for, so a misspelt last option is reported as unknown
        // and not as lacking a value. An option must be in this list and also have a branch below.
        if (std::find(std::begin(sValued), std::end(sValued), option) == std::end(sValued)) {
            sError = "unknown option " + option;
            return false;
        }
        if (i + 1 >= args.size()) {
            sError = option + " wants a value";
            return false;
        }
        // The next argument is taken whatever it looks like: "--log --demo" logs to a file named
        // "--demo". The increment makes the loop skip it.
        const std::string value = args[++i];
        unsigned long n = 0;
        // Parses `value` into n and writes the error text on failure, so a branch only has to
        // return false. n may be used only after it has returned true.
        auto count = [&](unsigned long min, unsigned long max) {
            if (parse_count(value, min, max, n))
                return true;
            sError = option + " wants a number from " + std::to_string(min) + " to " +
                     std::to_string(max);
            return false;
        };
        if (option == "--port") {
            if (!count(0, 65535))
                return false;
            settings.nPort = static_cast<int>(n);
        } else if (option == "--port-file") {
            settings.sPortFile = value;
        } else if (option == "--password") {
            // The length is counted in bytes, and any bytes are accepted.
            if (value.size() != 6) {
                sError = "--password wants exactly six characters";
                return false;
            }
            settings.server.sPassword = value;
        } else if (option == "--time-limit") {
            char* pEnd = nullptr;
            double nSeconds = std::strtod(value.c_str(), &pEnd);
            // An empty text must be tested on its own, because strtod then stops at the terminator
            // just as after a good number. Writing !(nSeconds > 0) also refuses "nan", and the
            // upper limit refuses "inf". Fractions such as 0.5 are accepted.
            if (value.empty() || *pEnd != '\0' || !(nSeconds > 0) || nSeconds > 86400) {
                sError = "--time-limit wants a number of seconds above 0, at most 86400";
                return false;
            }
            settings.nTimeLimit = nSeconds;
        } else if (option == "--log") {
            settings.sLog = value;
        } else if (option == "--save-dir") {
            settings.server.sSaveDir = value;
        } else if (option == "--module") {
            TModuleSetup setup;
            // The reason goes into a text of its own first, so that the message can begin with the
            // setup it belongs to.
            std::string sWhy;
            if (!parse_module_setup(value, setup, sWhy)) {
                sError = "--module " + value + ": " + sWhy;
                return false;
            }
            // Kept in the order given. Two setups with the same number are not noticed here but in
            // build_exchanges.
            settings.modules.push_back(setup);
        } else if (option == "--drop-after") {
            // The limit is the largest value that a signed 32-bit long holds, so the cast below
            // keeps the number.
            if (!count(1, 0x7FFFFFFFul))
                return false;
            settings.faults.nDropAfter = static_cast<long>(n);
        } else if (option == "--send-after" || option == "--send-raw-after") {
            TInjection injection;
            if (!parse_injection(value, option == "--send-raw-after", injection)) {
                sError = option + " wants N:HEX (hex digits in pairs)";
                return false;
            }
            // Both kinds go into one list, in command-line order, and fRaw tells them apart.
            settings.faults.injections.push_back(injection);
        } else if (option == "--noise") {
            if (!count(0, 1000))
                return false;
            settings.faults.nNoise = static_cast<unsigned>(n);
        } else if (option == "--delay-ms") {
            // At most one minute per answer.
            if (!count(0, 60000))
                return false;
            settings.faults.nDelayMs = static_cast<unsigned>(n);
        } else if (option == "--exchanges") {
            if (!count(1, Sim_MaxExchanges))
                return false;
            settings.nExchanges = static_cast<int>(n);
        } else if (option == "--from-run") {
            if (settings.fFromRun) {
                sError = "--from-run is given twice";
                return false;
            }
            if (!parse_run_place(value, settings.fromRun, sError))
                return false;
            // Set only after the place has been parsed, so the flag implies that fromRun is
            // filled.
            settings.fFromRun = true;
        } else if (option == "--write-time") {
            // parse_clock takes "absent" as a valid time, but a write has to set a real one, so
            // that word is refused here.
            if (!parse_clock(value, settings.server.writeTime) || value == "absent") {
                sError = "--write-time wants YYYY-MM-DDTHH:MM:SS (years 2000 to 2255)";
                return false;
            }
            settings.server.fWriteTime = true;
        }
    }
    // Runs after the loop because the options may come in any order: a --module with "exchange=3"
    // may stand before the --exchanges that makes it valid.
    return check_together(settings, sError);
}

std::vector<TModuleSetup> demo_modules()
{
    std::vector<TModuleSetup> setups;
    setups.push_back(demo_module(1, 1, 10203, "2009-03-14T15:26:53", 241));
    // At the default block size of 185, these 5000 bytes are read as 27 full blocks and one of 5
    // bytes.
    setups.push_back(demo_module(2, 2, 20417, "2023-11-02T08:05:09", 5000));
    setups.push_back(demo_module(5, 3, 31500, "2024-06-30T23:59:58", 38000));
    setups.back().fStatus = true; // a status byte that says "OK"
    setups.push_back(demo_module(17, 4, 10000, "2019-01-01T00:00:00", 1200));
    setups.back().fStatus = true;
    setups.back().nStatus = 1; // "IGN"
    // The extremes together: the last module number that has a bit in a set, the highest version
    // word, no time stamp and the largest image. At 185 bytes per block a full read takes 2064
    // full blocks and one of 80 bytes.
    setups.push_back(demo_module(63, 5, 65535, "absent", Sim_MaxImageSize));
    return setups;
}

// Makes the modules of each exchange, sorted by number, with exchange K at index K - 1.
// `exchanges` is overwritten, and it may hold only part of the modules when the result is false.
bool build_exchanges(const TSimSettings& settings, const std::vector<TBaseModule>& base,
                     std::vector<std::vector<CSimModule>>& exchanges, std::string& sError)
{
    // The starting set that each exchange copies. It is keyed by number, so a later base module
    // with the same number replaces an earlier one.
    std::map<int, TBaseModule> first;
    for (const TBaseModule& module : base)
        first[module.setup.nNum] = module;
    if (settings.fDemo) {
        for (const TModuleSetup& setup : demo_modules())
            first[setup.nNum].setup = setup;
    }
    // By exchange (0: all of them), then number: the ones for every exchange
    // come first, and a module of one exchange replaces them.
    std::map<std::pair<int, int>, TModuleSetup> given;
    for (const TModuleSetup& setup : settings.modules) {
        // Looking up a new key creates an entry with the default number -1, so a number of 0 or
        // more means that this pair was given before. "num=5" and "exchange=2,num=5" have
        // different keys and may stand together.
        TModuleSetup& entry = given[{setup.nExchange, setup.nNum}];
        if (entry.nNum >= 0) {
            sError = "module " + std::to_string(setup.nNum) + " is given twice";
            if (setup.nExchange != 0)
                sError += " for exchange " + std::to_string(setup.nExchange);
            return false;
        }
        entry = setup;
    }
    // Images made so far, shared among the modules of all exchanges. The map lasts only for this
    // call; afterwards the modules' own pointers keep the images alive. Sharing works because the
    // images are constant and a write gives its module a new one.
    std::map<std::string, std::shared_ptr<const TBytes>> images;
    int nCount = std::max(settings.nExchanges, 1);
    exchanges.assign(static_cast<size_t>(nCount), {});
    for (int nExchange = 1; nExchange <= nCount; ++nExchange) {
        // A fresh copy for each exchange, since entries are replaced and setups changed below
        // without affecting the next exchange.
        std::map<int, TBaseModule> byNumber = first;
        // The map is sorted by exchange and then number, so the entries for exchange 0 are applied
        // before those for this exchange. With "num=5" and "exchange=2,num=5", exchange 1 gets the
        // first and exchange 2 the second. A given module comes with a null image, which also
        // removes a recorded image of the same number.
        for (const auto& entry : given) {
            if (entry.first.first == 0 || entry.first.first == nExchange)
                byNumber[entry.first.second] = TBaseModule{entry.second, nullptr};
        }
        std::vector<CSimModule>& modules = exchanges[static_cast<size_t>(nExchange - 1)];
        for (auto& entry : byNumber) {
            TModuleSetup& setup = entry.second.setup;
            // A module that brings its image keeps it byte for byte: neither --blank nor the
            // exchange's address is applied.
            if (entry.second.image) {
                modules.emplace_back(setup, entry.second.image);
                continue;
            }
            // Has to come before the key is made, as it changes the size and time that the key is
            // built from. Demo modules are included, since their sizes do not count as given.
            if (settings.fBlank && !setup.fSizeGiven && setup.sImage.empty()) {
                setup.nSize = Cfg_HeaderSize;
                if (!setup.fTimeGiven)
                    setup.time = TClock{};
            }
            // The different first words keep a file name from ever matching the key of a generated
            // image.
            std::string sKey = setup.sImage.empty() ? image_key(setup) : "file " + setup.sImage;
            // A reference to the map's own slot, so filling it below also stores the image for
            // later modules. A new key starts as a null pointer.
            std::shared_ptr<const TBytes>& image = images[sKey];
            // A file named by several modules or exchanges is read only once.
            if (!image) {
                TBytes bytes;
                if (setup.sImage.empty())
                    bytes =
                        make_module_image(setup.nSize, static_cast<BYTE>(setup.nNum), setup.time);
                else if (!load_image(setup.sImage, bytes, sError))
                    return false;
                image = std::make_shared<const TBytes>(std::move(bytes));
            }
            // A file is served as it is; a generated image tells its
            // exchange, so that no two exchanges serve the same bytes.
            TBytes head;
            // The test is on the option, not on the count: "--exchanges 1" puts address 1 into the
            // header, while without the option the address stays 0. Only the header is copied for
            // each module, so thousands of exchanges can share one large body.
            if (settings.nExchanges > 0 && setup.sImage.empty())
                head = addressed_head(*image, static_cast<DWORD>(nExchange));
            modules.emplace_back(setup, image, std::move(head));
        }
    }
    return true;
}
