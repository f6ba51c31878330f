// The web page over the store: what each URL answers, decided in-process
// from the request's path and query alone (the HTTP server is a thin shell
// around it, web/server). Read-only: nothing here writes to the store.
// Every page reads the store's model of each exchange (store/model).
//
//   /                                         the fleet, problems first
//   /software                                 the software the fleet's modules run
//   /exchange/NAME                            its modules and runs
//   /exchange/NAME/run/RUN                    what one run did for each module
//   /exchange/NAME/module/N                   the module's stored versions
//   /exchange/NAME/module/N/diff?a=RUN&b=RUN  the difference of two of them
//   /exchange/NAME/run/RUN/module/N/image     an image, to download
//   /api/status[/NAME]                        = tarvexctl status --json [NAME]
//   /api/history/NAME[/N]                     = tarvexctl history --json NAME [N]
//   /api/verify/NAME                          = tarvexctl verify --json NAME
//   /api/image/NAME/RUN/N                     = tarvexctl image show --json NAME/RUN/module-NN.bin
//   /api/runs                                 every exchange, its runs and its records of
//                                             modules retired and restored (what a mirror pulls)
//   /api/manifest/NAME/RUN                    a run's manifest, as stored
//   /api/raw/NAME/RUN/N                       a module's image in a run, its bytes (checked)
//   /metrics                                  Prometheus text
//   /style.css, /favicon.svg
//
// Every name in a path (exchange, run, module) is looked up in what the
// store lists before anything of it is read; no path into the store is ever
// made of the request's text. A page that cannot be answered is an HTML
// page saying why; under /api and /metrics the reason is plain text.
#pragma once

#include <ctime>
#include <map>
#include <string>

#include "store/model.h"
#include "store/status.h"
#include "store/store.h"
#include "web/html.h"

struct TWebReply {
    int nStatus = 200;
    std::string sType; // Content-Type
    std::string sBody;
    std::string sDownloadName; // set: served as an attachment of this name
};

class CSite
{
  public:
    // `nMaxAge`: what status judges stale (status --max-age); `sVersion`:
    // tarvexctl's, for the build info of /metrics.
    CSite(const CStore& store, long nMaxAge, std::string sVersion = "")
        : m_store(store), m_nMaxAge(nMaxAge), m_sVersion(std::move(sVersion))
    {
    }

    // Holds the store against an inventory's exchanges (status, metrics).
    void set_inventory(std::vector<std::string> names)
    {
        m_inventory = std::move(names);
        m_fInventory = true;
    }

    // The answer to a GET (or HEAD) of `path` (percent-decoded) with query
    // `params`, as at time `now`.
    TWebReply answer(const std::string& path, const std::multimap<std::string, std::string>& params,
                     std::time_t now) const;

  private:
    const std::vector<std::string>* inventory() const
    {
        return m_fInventory ? &m_inventory : nullptr;
    }
    TWebReply route(const std::string& path, const std::multimap<std::string, std::string>& params,
                    std::time_t now) const;
    TWebReply fleet_page(std::time_t now) const;
    TWebReply software_page(std::time_t now) const;
    TWebReply exchange_page(const std::string& sName, std::time_t now) const;
    TWebReply run_page(const std::string& sName, const std::string& sRun, std::time_t now) const;
    TWebReply module_page(const std::string& sName, int nModule, std::time_t now) const;
    TWebReply diff_page(const std::string& sName, int nModule, const std::string& sA,
                        const std::string& sB, std::time_t now) const;
    TWebReply image_download(const std::string& sName, const std::string& sRun, int nModule) const;
    TWebReply api(const std::vector<std::string>& parts, std::time_t now) const;
    // Every exchange with its runs, oldest first, as JSON.
    TWebReply run_listing() const;

    // The bytes of module `nModule`'s image in run `sRun` of exchange
    // `sName`, checked against its manifest, and its file's name. False
    // with the reply to send instead in `failure` (404: not one the store
    // lists; 500: damaged).
    bool stored_image(const std::string& sName, const std::string& sRun, int nModule,
                      std::vector<uint8_t>& bytes, std::string& sFile, TWebReply& failure) const;

    bool known_exchange(const std::string& sName) const;
    bool in_inventory(const std::string& sName) const;
    bool known_run(const std::string& sName, const std::string& sRun) const;
    // Status's judgement of exchange `sName` (with the inventory, as the
    // fleet's status gives it).
    TExchangeState judge(const std::string& sName, std::time_t now) const;

    const CStore& m_store;
    long m_nMaxAge;
    std::string m_sVersion;
    std::vector<std::string> m_inventory;
    bool m_fInventory = false;
};

// The text of /metrics.
std::string render_metrics_page(const CStore& store, std::time_t now);

// A page for a failed request: its status in words, `sReason`, and the
// way back. The same for every cause, whether the site or the server
// refuses.
std::string error_page(int nStatus, const std::string& sReason);
// A path segment percent-encoded (all but letters, digits and -._~).
std::string url_segment(const std::string& text);
// A file name for a download: letters, digits, '.', '-' and '_' kept, the
// rest '_'; never starting with a dot.
std::string safe_file_name(const std::string& text);
