/*
 * Loads a PEM certificate chain with its private key and tells how long that chain stays valid.
 * load_certificate reads both files within a size limit, parses them with OpenSSL, matches the key
 * to the first certificate and narrows the validity to the period the certificates share. The
 * caller's TCertificate is written only once all of this has succeeded. certificate_warning and
 * certificate_metrics work from that result and read no file again.
 */
#include "web/certificate.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "storeformat/run_names.h"

namespace {

const size_t nMaxPemBytes = 1024 * 1024;

// The whole of a regular file of at most nMaxPemBytes. False with the
// reason (naming the file as `sWhat`).
bool read_pem_file(const std::string& path, const std::string& sWhat, std::string& text,
                   std::string& sError)
{
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer. The type is then tested
    // on the open descriptor, so the file tested is the file read.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        sError = sWhat + " " + path + " cannot be read: " + std::strerror(errno);
        return false;
    }
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        sError = sWhat + " " + path + " is not a regular file";
        return false;
    }
    text.clear();
    char buffer[8192];
    // Reading goes on until the text passes the limit, so a file of exactly 1 MiB is accepted and
    // a larger one is left at most one buffer beyond it.
    while (text.size() <= nMaxPemBytes) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            sError = sWhat + " " + path + " cannot be read: " + std::strerror(errno);
            close(fd);
            return false;
        }
        if (n == 0)
            break;
        text.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    if (text.size() > nMaxPemBytes) {
        sError = sWhat + " " + path + " is larger than 1 MiB: no PEM file";
        return false;
    }
    return true;
}

struct TBioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct TX509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct TKeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using TBio = std::unique_ptr<BIO, TBioFree>;
using TX509 = std::unique_ptr<X509, TX509Free>;

// A key protected by a pass phrase is refused, not asked for on the terminal.
int no_pass_phrase(char*, int, int, void*) { return 0; }

bool asn1_time(const ASN1_TIME* t, std::time_t& when)
{
    struct tm parts = {};
    if (t == nullptr || ASN1_TIME_to_tm(t, &parts) != 1)
        return false;
    // timegm takes the fields as UTC, which is what ASN1_TIME_to_tm gives; mktime would shift them
    // by the host's time zone.
    when = timegm(&parts);
    return true;
}

std::string subject_of(X509* x)
{
    TBio out(BIO_new(BIO_s_mem()));
    if (!out || X509_NAME_print_ex(out.get(), X509_get_subject_name(x), 0, XN_FLAG_RFC2253) < 0)
        return "";
    // The pointer leads into the BIO's own memory, so the text is copied before `out` frees it.
    char* data = nullptr;
    long n = BIO_get_mem_data(out.get(), &data);
    return n > 0 ? std::string(data, static_cast<size_t>(n)) : "";
}

// Rounds down, to whole days or, below one day, to whole hours: 172799 seconds give "1 day", 7200
// give "2 hours" and 3599 give "less than an hour".
std::string days_text(long nSeconds)
{
    long nDays = nSeconds / 86400;
    if (nDays >= 1)
        return std::to_string(nDays) + (nDays == 1 ? " day" : " days");
    long nHours = nSeconds / 3600;
    if (nHours == 0)
        return "less than an hour";
    return std::to_string(nHours) + (nHours == 1 ? " hour" : " hours");
}

} // namespace

bool load_certificate(const std::string& sCertFile, const std::string& sKeyFile,
                      TCertificate& certificate, std::string& sError)
{
    TCertificate c;
    if (!read_pem_file(sCertFile, "the TLS certificate", c.sCertPem, sError) ||
        !read_pem_file(sKeyFile, "the TLS key", c.sKeyPem, sError))
        return false;
    ERR_clear_error();
    std::vector<TX509> chain;
    // The BIO refers to the text in `c.sCertPem` without copying it, so that string must not
    // change while it is parsed. The cast to int fits because read_pem_file stops at 1 MiB.
    TBio certs(BIO_new_mem_buf(c.sCertPem.data(), static_cast<int>(c.sCertPem.size())));
    while (certs) {
        X509* x = PEM_read_bio_X509(certs.get(), nullptr, no_pass_phrase, nullptr);
        if (x == nullptr)
            break;
        chain.emplace_back(x);
    }
    // Reaching the end of the text leaves an error in OpenSSL's queue too; it is cleared so that a
    // later call on this thread does not report it as its own.
    ERR_clear_error();
    if (chain.empty()) {
        sError = "the TLS certificate " + sCertFile + " holds no PEM certificate";
        return false;
    }
    TBio keyText(BIO_new_mem_buf(c.sKeyPem.data(), static_cast<int>(c.sKeyPem.size())));
    std::unique_ptr<EVP_PKEY, TKeyFree> key(
        keyText ? PEM_read_bio_PrivateKey(keyText.get(), nullptr, no_pass_phrase, nullptr)
                : nullptr);
    ERR_clear_error();
    if (!key) {
        sError = "the TLS key " + sKeyFile +
                 " holds no PEM private key (or one protected by a pass phrase)";
        return false;
    }
    if (X509_check_private_key(chain.front().get(), key.get()) != 1) {
        ERR_clear_error();
        sError = "the TLS key " + sKeyFile + " is not the key of the certificate " + sCertFile;
        return false;
    }
    // The first certificate must replace the zero defaults, since no real end date would be
    // earlier than 0. After that the narrower limit wins: with ends 90 and 30 days away, the end
    // and the subject come from the second certificate. On equal ends the one nearer the start of
    // the file keeps the subject.
    bool fFirst = true;
    for (const TX509& x : chain) {
        std::time_t tBefore = 0;
        std::time_t tAfter = 0;
        if (!asn1_time(X509_get0_notBefore(x.get()), tBefore) ||
            !asn1_time(X509_get0_notAfter(x.get()), tAfter)) {
            sError = "the TLS certificate " + sCertFile + " holds a validity that cannot be read";
            return false;
        }
        if (fFirst || tBefore > c.tNotBefore)
            c.tNotBefore = tBefore;
        if (fFirst || tAfter < c.tNotAfter) {
            c.tNotAfter = tAfter;
            c.sSubject = subject_of(x.get());
        }
        fFirst = false;
    }
    certificate = std::move(c);
    return true;
}

std::string certificate_warning(const TCertificate& certificate, const std::string& sCertFile,
                                std::time_t now)
{
    std::string who = "the TLS certificate " + sCertFile +
                      (certificate.sSubject.empty() ? "" : " (" + certificate.sSubject + ")");
    if (now >= certificate.tNotAfter)
        return who + " expired " + days_text(static_cast<long>(now - certificate.tNotAfter)) +
               " ago, at " + utc_stamp(certificate.tNotAfter) +
               ": served all the same, and browsers will warn; renew it";
    if (now < certificate.tNotBefore)
        return who + " is not valid before " + utc_stamp(certificate.tNotBefore) + ", " +
               days_text(static_cast<long>(certificate.tNotBefore - now)) +
               " from now (is this host's clock right?): served all the same, and browsers "
               "will warn";
    // 14 days are 1209600 seconds. With exactly that much left nothing is said; one second later
    // the text reads "13 days", because days_text rounds down.
    if (certificate.tNotAfter - now < static_cast<std::time_t>(Certificate_WarnDays) * 86400)
        return who + " expires in " + days_text(static_cast<long>(certificate.tNotAfter - now)) +
               ", at " + utc_stamp(certificate.tNotAfter) + ": renew it";
    return "";
}

std::string certificate_metrics(const TCertificate& certificate)
{
    const char* sName = "tarvex_serve_certificate_expiry_timestamp_seconds";
    return std::string("# HELP ") + sName +
           " When the TLS certificate served stops being valid (the earliest end of its "
           "chain), in seconds since the epoch.\n# TYPE " +
           sName + " gauge\n" + sName + " " +
           std::to_string(static_cast<long long>(certificate.tNotAfter)) + "\n";
}
