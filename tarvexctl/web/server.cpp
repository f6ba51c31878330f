#include "web/server.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <microhttpd.h>
#include <mutex>
#include <netinet/in.h>
#include <set>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "base/text.h"
#include "store/manifest_cache.h"
#include "store/store.h"
#include "web/certificate.h"
#include "web/connections.h"
#include "web/site.h"
#include "web/users.h"

namespace {

using TSteady = std::chrono::steady_clock;

// A request's header lines: how many, how many bytes in all, and one line
// or the request line at most.
const size_t nMaxHeaders = 64;
const size_t nMaxHeaderBytes = 16 * 1024;
const size_t nMaxLineBytes = 8 * 1024;
// What the library may hold of one connection while it reads a request:
// the request line, the header and what it parsed of them. A request that
// outgrows it is answered 431 (or 414) at once and not read further; the
// limits above are checked once the header is whole, within this bound.
const size_t nConnectionMemory = 48 * 1024;
// Connections open at once, in all and from one address.
const unsigned nMaxConnections = 512;
const unsigned nMaxPerAddress = 64;
// A request's header must be whole this long after the connection opened
// (its TLS handshake included) or the previous answer was sent.
const double nHeaderSeconds = 10;
// A connection with nothing read or written for this long is closed.
const unsigned nIdleSeconds = 10;
// Requests on one connection; the last answer closes it.
const int nMaxRequests = 20;

const char sHtml[] = "text/html; charset=utf-8";
const char sPolicy[] = "default-src 'none'; style-src 'self'; img-src 'self'; "
                       "form-action 'self'; base-uri 'none'; frame-ancestors 'none'";

// An answer as it goes out.
struct TAnswer {
    int nStatus = 200;
    std::string sType;
    std::string sBody;
    std::vector<std::pair<std::string, std::string>> headers;
};

// A refusal by the server itself: the same page as the site's refusals
// (a person in a browser meets a 401 when they cancel the sign-in).
TAnswer refusal(int nStatus, const std::string& text)
{
    TAnswer a;
    a.nStatus = nStatus;
    a.sType = sHtml;
    a.sBody = error_page(nStatus, text.substr(0, text.find('\n')));
    return a;
}

// The store and its site, shared with the thread that reads every manifest
// at start: that thread may outlive the server when it is stopped at once.
struct TSiteHolder {
    TSiteHolder(const std::string& sStore, long nMaxAge, const std::string& sVersion)
        : store(sStore, std::make_shared<CManifestCache>()), site(store, nMaxAge, sVersion)
    {
    }
    CStore store;
    CSite site;
    std::atomic<bool> fWarm{false};
};

// What the library's callbacks share.
struct TServer {
    const TServeSettings& settings;
    const TServeEvents& events;
    const CSite& site;
    const CUsers& users;
    bool fUsers;
    const TCertificate* certificate; // nullptr without TLS
    CConnections& connections;
};

TConnection* connection_of(MHD_Connection* c)
{
    const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info != nullptr ? static_cast<TConnection*>(info->socket_context) : nullptr;
}

std::string address_text(const sockaddr* address)
{
    char text[INET6_ADDRSTRLEN] = "?";
    if (address == nullptr)
        return text;
    if (address->sa_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, text,
                  sizeof text);
    else if (address->sa_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, text,
                  sizeof text);
    return text;
}

void on_connection(void* cls, MHD_Connection* c, void** context,
                   MHD_ConnectionNotificationCode code)
{
    auto* server = static_cast<TServer*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        const MHD_ConnectionInfo* fd =
            MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
        const MHD_ConnectionInfo* from =
            MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
        *context = server->connections.opened(fd != nullptr ? fd->connect_fd : -1,
                                              address_text(from ? from->client_addr : nullptr));
    } else {
        server->connections.closed(static_cast<TConnection*>(*context));
        *context = nullptr;
    }
}

// Called once the request line is read: the target's length as sent.
void* on_request_line(void* cls, const char* uri, MHD_Connection* c)
{
    TConnection* connection = connection_of(c);
    if (connection != nullptr)
        static_cast<TServer*>(cls)->connections.target(connection, std::strlen(uri));
    return nullptr;
}

void on_completed(void* cls, MHD_Connection* c, void**, MHD_RequestTerminationCode)
{
    TConnection* connection = connection_of(c);
    if (connection != nullptr)
        static_cast<TServer*>(cls)->connections.answered(connection);
}

// Percent-decodes the path and query values in place; "%00" is left as it
// is, so that no decoded name is cut short at a NUL.
size_t unescape(void*, MHD_Connection*, char* s)
{
    char* out = s;
    for (const char* in = s; *in != '\0';) {
        if (in[0] == '%' && hex_digit(in[1]) >= 0 && hex_digit(in[2]) >= 0) {
            int value = hex_digit(in[1]) * 16 + hex_digit(in[2]);
            if (value != 0) {
                *out++ = static_cast<char>(value);
                in += 3;
                continue;
            }
        }
        *out++ = *in++;
    }
    *out = '\0';
    return static_cast<size_t>(out - s);
}

struct THeaderTally {
    size_t nLines = 0;
    size_t nBytes = 0;
    size_t nLongest = 0;
};

MHD_Result tally_header(void* cls, MHD_ValueKind, const char* key, const char* value)
{
    auto* tally = static_cast<THeaderTally*>(cls);
    // "Name: value\r\n"
    size_t n = std::strlen(key) + (value != nullptr ? std::strlen(value) : 0) + 4;
    ++tally->nLines;
    tally->nBytes += n;
    tally->nLongest = std::max(tally->nLongest, n);
    return MHD_YES;
}

MHD_Result collect_argument(void* cls, MHD_ValueKind, const char* key, const char* value)
{
    static_cast<std::multimap<std::string, std::string>*>(cls)->emplace(key, value ? value : "");
    return MHD_YES;
}

std::string header_value(MHD_Connection* c, const char* name)
{
    const char* value = MHD_lookup_connection_value(c, MHD_HEADER_KIND, name);
    return value != nullptr ? value : "";
}

// The answer to a request whose header is whole: refused as too large,
// unauthorised or not a read, else the site's, cut to the range asked for.
TAnswer answer_request(const TServer& server, MHD_Connection* c, const char* url,
                       const char* method, size_t nTargetBytes)
{
    THeaderTally tally;
    MHD_get_connection_values(c, MHD_HEADER_KIND, tally_header, &tally);
    if (nTargetBytes > nMaxLineBytes)
        return refusal(414, "request target too long\n");
    if (tally.nLines > nMaxHeaders || tally.nBytes > nMaxHeaderBytes ||
        tally.nLongest > nMaxLineBytes)
        return refusal(431, "request header fields too large\n");
    std::string sUser;
    if (server.fUsers && !server.users.check(header_value(c, "Authorization"), sUser)) {
        TAnswer a = refusal(401, "a user name and password are wanted\n");
        a.headers.emplace_back("WWW-Authenticate",
                               "Basic realm=\"tarvex backups\", charset=\"UTF-8\"");
        return a;
    }
    std::string sMethod = method;
    if (sMethod != "GET" && sMethod != "HEAD") {
        TAnswer a = refusal(405, "read-only: GET and HEAD only\n");
        a.headers.emplace_back("Allow", "GET, HEAD");
        return a;
    }
    std::multimap<std::string, std::string> params;
    MHD_get_connection_values(c, MHD_GET_ARGUMENT_KIND, collect_argument, &params);
    std::time_t now = server.settings.tNow != 0 ? server.settings.tNow : std::time(nullptr);
    TWebReply reply = server.site.answer(url, params, now);
    TAnswer a;
    a.nStatus = reply.nStatus;
    a.sType = reply.sType;
    a.sBody = std::move(reply.sBody);
    if (!reply.sDownloadName.empty())
        a.headers.emplace_back("Content-Disposition",
                               "attachment; filename=\"" + reply.sDownloadName + "\"");
    if (server.certificate != nullptr && std::strcmp(url, "/metrics") == 0 && a.nStatus == 200)
        a.sBody += certificate_metrics(*server.certificate);
    if (a.nStatus != 200)
        return a;
    a.headers.emplace_back("Accept-Ranges", "bytes");
    THttpRange range;
    const char* ifRange = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "If-Range");
    switch (parse_range(header_value(c, "Range"), ifRange != nullptr, a.sBody.size(), range)) {
    case ERange::Whole:
        break;
    case ERange::Part:
        a.nStatus = 206;
        a.headers.emplace_back("Content-Range", "bytes " + std::to_string(range.nFirst) + "-" +
                                                    std::to_string(range.nLast) + "/" +
                                                    std::to_string(a.sBody.size()));
        a.sBody = a.sBody.substr(range.nFirst, range.nLast - range.nFirst + 1);
        break;
    case ERange::Refused:
        a.headers.emplace_back("Content-Range", "bytes */" + std::to_string(a.sBody.size()));
        a.nStatus = 416;
        a.sType.clear();
        a.sBody.clear();
        break;
    }
    return a;
}

MHD_Result queue_answer(MHD_Connection* c, const TAnswer& a)
{
    MHD_Response* response = MHD_create_response_from_buffer(
        a.sBody.size(), const_cast<char*>(a.sBody.data()), MHD_RESPMEM_MUST_COPY);
    if (response == nullptr)
        return MHD_NO;
    bool fOk = true;
    auto add = [&](const char* name, const std::string& value) {
        fOk = MHD_add_response_header(response, name, value.c_str()) == MHD_YES && fOk;
    };
    if (!a.sType.empty())
        add("Content-Type", a.sType);
    for (const auto& h : a.headers)
        add(h.first.c_str(), h.second);
    // Every answer, whatever it is.
    add("Content-Security-Policy", sPolicy);
    add("X-Content-Type-Options", "nosniff");
    add("Referrer-Policy", "no-referrer");
    add("X-Frame-Options", "DENY");
    add("Cross-Origin-Resource-Policy", "same-origin");
    add("Cache-Control", "no-store");
    MHD_Result result =
        fOk ? MHD_queue_response(c, static_cast<unsigned>(a.nStatus), response) : MHD_NO;
    MHD_destroy_response(response);
    return result;
}

// A decoded path as one line of the log: control bytes (a %0A would start
// a forged line) and backslashes as \xNN.
std::string log_text(const char* text)
{
    std::string out;
    for (const char* p = text; *p != '\0'; ++p) {
        auto c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7f || c == '\\') {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// The library calls this once the header is whole, then again with each
// piece of a body, and once more at its end. An answer queued at the first
// call closes the connection after it (the body is not read): so are
// requests with a body refused; a read without one is answered at the
// second call, and its connection stays open for the next request.
MHD_Result on_request(void* cls, MHD_Connection* c, const char* url, const char* method,
                      const char*, const char*, size_t* pUploadSize, void** request)
{
    static int nDeferred = 0;
    auto* server = static_cast<TServer*>(cls);
    TConnection* connection = connection_of(c);
    if (*request == nullptr) {
        int nRequest = connection != nullptr ? server->connections.header_whole(connection) : 1;
        std::string sMethod = method;
        std::string length = header_value(c, "Content-Length");
        bool fBody =
            !(length.empty() || length == "0") ||
            MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Transfer-Encoding") != nullptr;
        if ((sMethod == "GET" || sMethod == "HEAD") && !fBody && nRequest < nMaxRequests) {
            *request = &nDeferred;
            return MHD_YES;
        }
    } else if (*pUploadSize != 0) {
        *pUploadSize = 0;
        return MHD_YES;
    }
    size_t nTarget = connection != nullptr ? server->connections.target_bytes(connection) : 0;
    TAnswer answer;
    try {
        answer = answer_request(*server, c, url, method, nTarget);
    } catch (const std::exception&) {
        answer = refusal(500, "internal error\n");
    }
    if (server->events.log)
        server->events.log((connection != nullptr ? connection->sAddress : std::string("?")) + " " +
                           log_text(method) + " " + log_text(url) + " " +
                           std::to_string(answer.nStatus));
    return queue_answer(c, answer);
}

// The library's messages while it starts (the reason it cannot); later
// ones (a client gone, a handshake that failed) are not kept.
struct TLibraryLog {
    std::mutex mutex;
    bool fStarting = true;
    std::vector<std::string> lines;
};

void on_library_message(void* cls, const char* format, va_list args)
{
    auto* log = static_cast<TLibraryLog*>(cls);
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    std::string line = text;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    std::lock_guard<std::mutex> lock(log->mutex);
    if (log->fStarting && log->lines.size() < 8)
        log->lines.push_back(line);
}

} // namespace

EOutcome serve_store(const TServeSettings& settings, const TServeEvents& events,
                     std::vector<std::string>& errors)
{
    TListenAddress address;
    std::string sError;
    if (!parse_listen(settings.sListen.empty() ? "127.0.0.1" : settings.sListen, address, sError)) {
        errors.push_back(sError);
        return EOutcome::Usage;
    }
    bool fTls = !settings.sTlsCert.empty() || !settings.sTlsKey.empty();
    if (fTls && (settings.sTlsCert.empty() || settings.sTlsKey.empty()))
        errors.push_back("TLS wants both --tls-cert and --tls-key");
    if (!settings.sUsers.empty() && !fTls)
        errors.push_back("--users wants TLS (--tls-cert, --tls-key): passwords are not sent in "
                         "the clear");
    if (!address.fLoopback && (!fTls || settings.sUsers.empty()))
        errors.push_back("listening on " + address.text() +
                         ", beyond this host, wants TLS and users: --tls-cert, --tls-key and "
                         "--users");
    CUsers users;
    if (!settings.sUsers.empty())
        users.load(settings.sUsers, errors);
    if (!errors.empty())
        return EOutcome::Usage;

    TCertificate certificate;
    if (fTls && !load_certificate(settings.sTlsCert, settings.sTlsKey, certificate, sError)) {
        errors.push_back("the TLS certificate " + settings.sTlsCert + " or its key " +
                         settings.sTlsKey + " cannot be loaded: " + sError);
        return EOutcome::Usage;
    }
    struct stat info;
    if (stat(settings.sStore.c_str(), &info) != 0) {
        errors.push_back("the store " + settings.sStore +
                         " cannot be read: " + std::strerror(errno));
        return EOutcome::StoreUnreadable;
    }
    if (!S_ISDIR(info.st_mode)) {
        errors.push_back("the store " + settings.sStore + " is not a directory");
        return EOutcome::StoreUnreadable;
    }

    int fdListen = listen_on(address, sError);
    if (fdListen < 0) {
        errors.push_back(sError);
        return EOutcome::LocalError;
    }
    auto holder =
        std::make_shared<TSiteHolder>(settings.sStore, settings.nMaxAge, settings.sVersion);
    if (settings.fInventory)
        holder->site.set_inventory(settings.inventory);
    CConnections connections(nHeaderSeconds, settings.nConnectionSeconds);
    TServer server{settings,
                   events,
                   holder->site,
                   users,
                   !settings.sUsers.empty(),
                   fTls ? &certificate : nullptr,
                   connections};
    TLibraryLog libraryLog;
    std::vector<MHD_OptionItem> options = {
        {MHD_OPTION_LISTEN_SOCKET, fdListen, nullptr},
        {MHD_OPTION_THREAD_POOL_SIZE, settings.nConnections, nullptr},
        {MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<intptr_t>(nConnectionMemory), nullptr},
        {MHD_OPTION_CONNECTION_LIMIT, nMaxConnections, nullptr},
        {MHD_OPTION_PER_IP_CONNECTION_LIMIT, nMaxPerAddress, nullptr},
        {MHD_OPTION_CONNECTION_TIMEOUT, nIdleSeconds, nullptr},
        {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(on_connection), &server},
        {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(on_completed), &server},
        {MHD_OPTION_URI_LOG_CALLBACK, reinterpret_cast<intptr_t>(on_request_line), &server},
        {MHD_OPTION_UNESCAPE_CALLBACK, reinterpret_cast<intptr_t>(unescape), nullptr},
    };
    if (fTls) {
        options.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, &certificate.sCertPem[0]});
        options.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, &certificate.sKeyPem[0]});
        options.push_back({MHD_OPTION_HTTPS_PRIORITIES, 0,
                           const_cast<char*>("NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2")});
    }
    options.push_back({MHD_OPTION_END, 0, nullptr});
    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_USE_ITC |
                     MHD_USE_ERROR_LOG | (fTls ? MHD_USE_TLS : 0) |
                     (address.fV6 ? MHD_USE_IPv6 : 0);
    MHD_Daemon* daemon = MHD_start_daemon(
        flags, 0, nullptr, nullptr, on_request, &server, MHD_OPTION_EXTERNAL_LOGGER,
        on_library_message, &libraryLog, MHD_OPTION_ARRAY, options.data(), MHD_OPTION_END);
    {
        std::lock_guard<std::mutex> lock(libraryLog.mutex);
        libraryLog.fStarting = false;
    }
    if (daemon == nullptr) {
        close(fdListen);
        std::string why;
        for (const std::string& line : libraryLog.lines)
            why += (why.empty() ? "" : "; ") + line;
        errors.push_back("the server on " + address.text() + " cannot start" +
                         (why.empty() ? "" : ": " + why));
        return EOutcome::LocalError;
    }
    if (fTls && events.warning) {
        std::string warning =
            certificate_warning(certificate, settings.sTlsCert,
                                settings.tNow != 0 ? settings.tNow : std::time(nullptr));
        if (!warning.empty())
            events.warning(warning);
    }
    if (events.ready)
        events.ready(std::string(fTls ? "https" : "http") + "://" + address.text() + "/");
    // The first page reads every manifest; read them now, not on a person's time.
    std::thread warm([holder] {
        holder->site.answer("/", {}, std::time(nullptr));
        holder->fWarm = true;
    });
    while (!(events.stop && events.stop()))
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Closes every connection, whatever state it is in, and waits for the
    // answers being made.
    MHD_stop_daemon(daemon);
    // Reading every manifest of a big store takes seconds: not waited for,
    // the store and site are the thread's to keep as long as it runs.
    if (holder->fWarm)
        warm.join();
    else
        warm.detach();
    return EOutcome::Ok;
}
