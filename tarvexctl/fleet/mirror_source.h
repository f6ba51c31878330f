// The source of a mirror over HTTP(S): Debian's libcurl, with the server's
// certificate and host name verified, basic authentication only over TLS,
// plain HTTP only to a loopback address, no redirect followed, bounded
// sizes and times.
#pragma once

#include <memory>
#include <string>

#include "fleet/mirror.h"

struct TSourceSettings {
    std::string sUrl;    // https://HOST[:PORT][/PREFIX] (the serve's root)
    std::string sCaFile; // trusted certificates (PEM); empty: the system's
    std::string sUser;   // empty: no authentication
    std::string sPassword;
    double nConnectSeconds = 15;  // to connect, TLS included
    double nRequestSeconds = 300; // a whole request
};

// What is wrong with `sUrl` as a mirror's source, before any connection:
// not http(s), a user or password in it, a query or fragment, plain HTTP to
// an address that is not a loopback one (127.0.0.0/8, [::1]), or
// credentials (`fCredentials`) over plain HTTP. Empty when nothing is.
std::string source_url_problem(const std::string& sUrl, bool fCredentials);

class CHttpSource : public CMirrorSource
{
  public:
    // Call source_url_problem first.
    explicit CHttpSource(TSourceSettings settings);
    ~CHttpSource() override;
    CHttpSource(const CHttpSource&) = delete;
    CHttpSource& operator=(const CHttpSource&) = delete;

    EFetch get(const std::string& sPath, size_t nLimit, std::string& body,
               std::string& sError) override;

  private:
    TSourceSettings m_settings;
    std::string m_base; // the URL without its final '/'
    void* m_curl = nullptr;
};
