// What every page of the site is made of: the frame with its navigation,
// links to the things the store lists, times with their age, hashes, states,
// and what is wrong with an exchange, told from its model.
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include "store/model.h"
#include "store/status.h"
#include "web/html.h"
#include "web/site.h"

const char Web_Html[] = "text/html; charset=utf-8";
const char Web_Json[] = "application/json";
const char Web_Text[] = "text/plain; charset=utf-8";

TWebReply web_reply(int nStatus, const char* sType, std::string body);
// A refusal with its reason: an HTML page or, for programs, the text.
TWebReply failure_reply(int nStatus, const std::string& sReason);
// A page of the site, as at `now`.
TWebReply page_reply(const std::string& sTitle, const CHtml& trail, const CHtml& body,
                     std::time_t now);

// A path segment percent-encoded (all but letters, digits and -._~).
std::string url_segment(const std::string& text);

std::string exchange_href(const std::string& sName);
std::string run_href(const std::string& sName, const std::string& sRun);
std::string module_href(const std::string& sName, int nModule);
std::string diff_href(const std::string& sName, int nModule, const std::string& sFrom,
                      const std::string& sTo);
std::string image_href(const std::string& sName, const std::string& sRun, int nModule);
std::string header_href(const std::string& sName, const std::string& sRun, int nModule);

// "module 05".
std::string module_label(int nModule);
CHtml exchange_link(const std::string& sName);
CHtml run_link(const std::string& sName, const std::string& sRun);
CHtml module_link(const std::string& sName, int nModule);

// "2026-12-14 06:00 UTC" in a <time>, with its age at `now` beside it
// ("2h00m ago", or "in 3h00m" for a time ahead of this host's clock).
CHtml when_html(std::time_t when, std::time_t now);
// A record's time stamp ("2026-12-14T02:00:05Z") as when_html shows it; as
// written when it is no such stamp.
CHtml stamp_html(const std::string& sStamp, std::time_t now);
// "2026-12-14 08:00:05 UTC".
std::string utc_text(std::time_t when);
// A SHA-256 shortened to its first 12 digits, the whole in its title.
CHtml sha_html(const std::string& sSha256);

std::string state_class(EMonitorState state);
CHtml state_badge(EMonitorState state);

// A whole page: the header's navigation (the site's own links, then `trail`),
// the body, and the time the page is as of (0: not said). Without
// `fStyled`, it names no style sheet or icon: a page for one who has not
// signed in, whose browser would ask again for each.
std::string page_document(const std::string& sTitle, const CHtml& trail, const CHtml& body,
                          std::time_t asOf, bool fStyled = true);

// One line of what is wrong with an exchange.
enum class EProblemKind {
    Problem, // why it is not OK
    Damage,  // a stored copy found damaged
    Note,    // not a failure: retired modules, an exchange no longer backed up
};
struct TProblemLine {
    EProblemKind kind;
    CHtml text;
};

// What is wrong with exchange `model`, judged `state` by status with
// `nMaxAge`: the judgement's reason when the lines below do not already tell
// it (every module too old, where status names the oldest); a down
// exchange as one line "down since"; each failing module with its reason
// and how long it has failed; damaged copies; retired modules; an exchange
// the inventory no longer names. Problems first, notes last.
std::vector<TProblemLine> exchange_problems(const TExchangeModel& model,
                                            const TExchangeState& state, long nMaxAge);
CHtml problem_list(const std::vector<TProblemLine>& lines);

// A module's state in a phrase: ok, failing since, retired, damaged, no
// good image.
CHtml module_state(const TExchangeModel& model, const TModuleFacts& module);
// "failing since RUN (when), N runs" for a module failing now; empty when
// it is not.
CHtml failing_since(const TExchangeModel& model, const TModuleFacts& module);
// What a record's failure was: its reason, else its outcome's name.
std::string failure_text(const TModuleRecord& r);
