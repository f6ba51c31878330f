// The TLS certificate and key of tarvexctl serve: read and checked before
// anything listens, and when the certificate stops being valid, said at
// start and in /metrics.
#pragma once

#include <ctime>
#include <string>

struct TCertificate {
    std::string sCertPem; // the chain, as the file holds it
    std::string sKeyPem;
    std::string sSubject;       // of the certificate whose validity ends first
    std::time_t tNotBefore = 0; // the latest start of the chain's validity
    std::time_t tNotAfter = 0;  // the earliest end of the chain's validity
};

// Days before its end from which a certificate is said to be expiring.
const int Certificate_WarnDays = 14;

// Reads the PEM certificate chain at `sCertFile` and the private key at
// `sKeyFile` (at most 1 MiB each) and checks that the key is the first
// certificate's. False with the reason in `sError`: a file that cannot be
// read, holds no certificate or key, or a key that is another's.
bool load_certificate(const std::string& sCertFile, const std::string& sKeyFile,
                      TCertificate& certificate, std::string& sError);

// What to say of the certificate read from `sCertFile` at time `now`:
// empty while it is valid for more than Certificate_WarnDays days, else one
// sentence (expired, not yet valid, expires within days).
std::string certificate_warning(const TCertificate& certificate, const std::string& sCertFile,
                                std::time_t now);

// The lines /metrics adds for the certificate served (Prometheus text).
std::string certificate_metrics(const TCertificate& certificate);
