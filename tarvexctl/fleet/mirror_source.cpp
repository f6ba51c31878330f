/*
 * Fetches a mirror's paths with libcurl and sorts what happens into the EFetch outcomes. A URL is
 * first judged by source_url_problem, which opens no connection, then given to a CHttpSource,
 * whose constructor repeats none of those checks. One easy handle lives as long as the object and
 * serves its requests in turn, so two threads must not call get on the same object at once. During
 * a request libcurl passes the body in pieces to gather, which stops at the caller's limit; get
 * then reads the result code and the HTTP status.
 */
#include "fleet/mirror_source.h"

#include <algorithm>
#include <arpa/inet.h>
#include <curl/curl.h>
#include <mutex>

namespace {

// What one transfer gathers: the body up to its limit.
struct TBody {
    std::string* text = nullptr;
    size_t nLimit = 0;
    bool fTooLarge = false;
};

// libcurl calls this for each piece that arrives, so the limit is tested on the running total
// before appending. With a limit of 10 and 8 bytes held, a piece of 3 is refused whole, while a
// piece of 2 fits exactly.
size_t gather(char* data, size_t nSize, size_t nCount, void* user)
{
    TBody& body = *static_cast<TBody*>(user);
    size_t n = nSize * nCount;
    if (body.text->size() + n > body.nLimit) {
        body.fTooLarge = true;
        return 0; // ends the transfer
    }
    body.text->append(data, n);
    return n;
}

// True for a literal loopback address: 127.0.0.0/8, ::1.
bool loopback_host(std::string host)
{
    // A URL carries an IPv6 host in brackets, which inet_pton does not accept: "[::1]" becomes
    // "::1". A name such as localhost parses as neither family and so counts as not loopback,
    // because what it resolves to is not known here.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    in_addr v4;
    in6_addr v6;
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

// The part `what` of a parsed URL; empty when it has none.
std::string url_part(CURLU* url, CURLUPart what)
{
    char* part = nullptr;
    if (curl_url_get(url, what, &part, 0) != CURLUE_OK || part == nullptr)
        return "";
    // The text belongs to libcurl and has to go back through curl_free, so it is copied first.
    std::string text = part;
    curl_free(part);
    return text;
}

// libcurl's state shared by every handle, made once.
void init_curl()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

} // namespace

std::string source_url_problem(const std::string& sUrl, bool fCredentials)
{
    init_curl();
    CURLU* url = curl_url();
    if (url == nullptr)
        return "out of memory";
    std::string sProblem;
    // With no flags set, a URL without a scheme fails here instead of having one guessed.
    if (curl_url_set(url, CURLUPART_URL, sUrl.c_str(), 0) != CURLUE_OK) {
        sProblem = "--from " + sUrl + " is not a URL";
    } else {
        std::string scheme = url_part(url, CURLUPART_SCHEME);
        std::string host = url_part(url, CURLUPART_HOST);
        if (scheme != "https" && scheme != "http")
            sProblem = "--from wants an https:// URL, not " + sUrl;
        else if (!url_part(url, CURLUPART_USER).empty() ||
                 !url_part(url, CURLUPART_PASSWORD).empty())
            sProblem = "--from holds a user or password: give them in --credentials";
        else if (!url_part(url, CURLUPART_QUERY).empty() ||
                 !url_part(url, CURLUPART_FRAGMENT).empty())
            sProblem = "--from wants the server's root, without ?query or #fragment";
        else if (scheme == "http" && !loopback_host(host))
            sProblem = "--from " + sUrl +
                       ": plain http:// only to a loopback address (127.0.0.1, [::1]); "
                       "use https://";
        else if (scheme == "http" && fCredentials)
            sProblem = "--from " + sUrl + ": a password is sent over https:// only";
    }
    curl_url_cleanup(url);
    return sProblem;
}

CHttpSource::CHttpSource(TSourceSettings settings) : m_settings(std::move(settings))
{
    init_curl();
    m_base = m_settings.sUrl;
    // Paths passed to get begin with '/', so a base ending in "/x//" is cut to "/x" and
    // "/api/runs" then gives "/x/api/runs".
    while (!m_base.empty() && m_base.back() == '/')
        m_base.pop_back();
    // A null handle is kept as it is: get reports it as Failed, and the destructor skips it.
    m_curl = curl_easy_init();
}

CHttpSource::~CHttpSource()
{
    if (m_curl != nullptr)
        curl_easy_cleanup(static_cast<CURL*>(m_curl));
    std::fill(m_settings.sPassword.begin(), m_settings.sPassword.end(), '\0');
}

EFetch CHttpSource::get(const std::string& sPath, size_t nLimit, std::string& body,
                        std::string& sError)
{
    CURL* curl = static_cast<CURL*>(m_curl);
    if (curl == nullptr) {
        sError = "libcurl cannot be started";
        return EFetch::Failed;
    }
    body.clear();
    TBody gathered;
    gathered.text = &body;
    gathered.nLimit = nLimit;
    char sCurlError[CURL_ERROR_SIZE] = "";
    std::string url = m_base + sPath;
    // The handle is reset for each request (its connection is kept): each
    // request says everything it wants.
    curl_easy_reset(curl);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    // A redirect is not followed, so a 3xx answer reaches the status checks below and ends as
    // Failed.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!m_settings.sCaFile.empty())
        curl_easy_setopt(curl, CURLOPT_CAINFO, m_settings.sCaFile.c_str());
    if (!m_settings.sUser.empty()) {
        curl_easy_setopt(curl, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
        curl_easy_setopt(curl, CURLOPT_USERNAME, m_settings.sUser.c_str());
        curl_easy_setopt(curl, CURLOPT_PASSWORD, m_settings.sPassword.c_str());
    }
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // The settings are seconds with fractions and libcurl takes whole milliseconds: 0.5 becomes
    // 500. A zero does not mean "at once" to libcurl: it selects its default connect time, and for
    // the whole request no limit.
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(m_settings.nConnectSeconds * 1000));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(m_settings.nRequestSeconds * 1000));
    // A source that stalls is given up long before the request's limit.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 30L);
    // This stops a body whose announced length is over the limit before it is read. A body sent
    // without a length is caught only by gather, so both limits are needed.
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(nLimit));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, gather);
    // The handle keeps pointers to `gathered` and `sCurlError`, both local to this call. The reset
    // at the start of the next request drops them before anything is transferred again.
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &gathered);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, sCurlError);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "tarvexctl-mirror");
    CURLcode code = curl_easy_perform(curl);
    long nStatus = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &nStatus);
    // Tested before the general error: when gather returns 0, libcurl reports a plain write error,
    // which would hide that the size was the cause.
    if (gathered.fTooLarge || code == CURLE_FILESIZE_EXCEEDED) {
        sError = url + ": larger than " + std::to_string(nLimit) + " bytes";
        body.clear();
        return EFetch::Failed;
    }
    if (code != CURLE_OK) {
        sError = url + ": " + (sCurlError[0] != '\0' ? sCurlError : curl_easy_strerror(code));
        body.clear();
        return EFetch::Failed;
    }
    // Only 200 leaves the body with the caller. From here on the body is the server's error text,
    // which is moved into `sError` and cleared.
    if (nStatus == 200)
        return EFetch::Ok;
    // The reason the server gave: its first line, bounded.
    std::string reason = body.substr(0, std::min(body.find('\n'), size_t(300)));
    body.clear();
    sError = url + ": " + std::to_string(nStatus) + (reason.empty() ? "" : " " + reason);
    if (nStatus == 404)
        return EFetch::NotFound;
    // The message is built anew, without the server's own reason, so that it can say whether a
    // user was given at all.
    if (nStatus == 401 || nStatus == 403) {
        sError = url + ": " + std::to_string(nStatus) + ": the source refused " +
                 (m_settings.sUser.empty() ? std::string("to answer without a user")
                                           : "user " + m_settings.sUser + " or its password");
        return EFetch::Refused;
    }
    return nStatus >= 500 ? EFetch::Unsound : EFetch::Failed;
}
