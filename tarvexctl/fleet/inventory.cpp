/*
 * Turns inventory text into entries and collects a message for each fault found, so that an
 * operator can mend the whole file in one go. The line parser looks at the text alone and sorts
 * its lines into sound and faulty entries. parse_inventory drops the faulty ones, while
 * load_inventory passes both kinds through the checks of addresses and passwords and then puts the
 * messages in line order. Messages are appended to the caller's list: parsing judges success by
 * whether the list grew, load_inventory by whether it is empty at the end, so that list must come
 * in empty.
 */
#include "fleet/inventory.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "exchange/password.h"
#include "exchange/target.h"

namespace {

// Longest inventory line and file taken; longer means a wrong file.
const size_t nMaxLine = 4096;
// 4 << 20 is 4194304 bytes.
const size_t nMaxFile = 4 << 20;
const int nMaxTimeout = 86400;

const char sNameRule[] = "letters, digits, '-', '_', '.'; not starting with '.' or '-'";

// A name is a directory of the store: no slash, no leading dot.
bool valid_name(const std::string& name)
{
    // Refusing a leading dot also rules out "." and "..", which would name the store itself or its
    // parent. The test for empty comes first, as name[0] is read after it.
    if (name.empty() || name.size() > 64 || name[0] == '.' || name[0] == '-')
        return false;
    // The cast matters: isalnum is undefined for a negative char, which a byte above 127 is where
    // char is signed.
    for (char c : name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.'))
            return false;
    return true;
}

// Takes one key=value word into `entry`. `seen` has to be the same set for all the words of a line
// and a new one for the next line, since it is what finds a key given twice.
bool parse_option(const std::string& word, TInventoryEntry& entry, std::set<std::string>& seen,
                  std::string& sError)
{
    // Only the first '=' splits, so a value may hold more: "password-file=/a=b" gives the value
    // "/a=b".
    size_t nEq = word.find('=');
    std::string key = word.substr(0, nEq);
    if (nEq == std::string::npos || nEq + 1 == word.size()) {
        sError = "option \"" + word + "\" wants key=value";
        return false;
    }
    std::string value = word.substr(nEq + 1);
    // The key is recorded whether known or not, but only a known one is reported as repeated; an
    // unknown one falls through to the message that lists the known keys. A new option must be
    // added to this condition as well as to the chain below.
    if (!seen.insert(key).second && (key == "password-file" || key == "password-cred" ||
                                     key == "modules" || key == "timeout")) {
        sError = "option \"" + key + "\" given twice";
        return false;
    }
    if (key == "password-file") {
        entry.sPasswordFile = value;
    } else if (key == "password-cred") {
        entry.sPasswordCred = value;
    } else if (key == "modules") {
        if (!parse_module_list(value, entry.modules)) {
            sError = "bad module list \"" + value + "\" (numbers 0 to 254 and ranges such as 1-17)";
            return false;
        }
        entry.sModules = value;
    } else if (key == "timeout") {
        long n = 0;
        if (!parse_number(value, 1, nMaxTimeout, n)) {
            sError =
                "bad timeout \"" + value + "\" (seconds, 1 to " + std::to_string(nMaxTimeout) + ")";
            return false;
        }
        // The cast loses nothing, as n is at most 86400 here.
        entry.nTimeout = static_cast<int>(n);
    } else {
        sError = "unknown option \"" + key +
                 "\" (known: password-file, password-cred, modules, timeout)";
        return false;
    }
    return true;
}

// The line number of a message "FILE:LINE: ...", 0 for none.
long line_of(const std::string& message, const std::string& sFile)
{
    // Skips the file name and the colon after it. For "inv:12: bad" with file "inv", nStart is 4
    // and the number read is 12.
    size_t nStart = sFile.size() + 1;
    if (message.compare(0, sFile.size(), sFile) != 0 || message.size() <= nStart)
        return 0;
    // strtol stops at the second colon, and gives 0 for a message without a line number, such as
    // "inv: lists no exchange".
    return std::strtol(message.c_str() + nStart, nullptr, 10);
}

} // namespace

bool check_exchange_names(const std::vector<std::string>& names, std::string& sError)
{
    for (const std::string& name : names) {
        if (!valid_name(name)) {
            sError = "'" + name + "' is not an exchange name (" + sNameRule + ")";
            return false;
        }
    }
    return true;
}

// `value` is written only on success. Leading zeros pass, so "007" is 7, while a sign or a space
// does not.
bool parse_number(const std::string& text, long nMin, long nMax, long& value)
{
    // Nine digits at most keep std::stol from throwing: 999999999 fits even a long of 32 bits.
    if (text.empty() || text.size() > 9 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    long n = std::stol(text);
    if (n < nMin || n > nMax)
        return false;
    value = n;
    return true;
}

// Builds the list aside and hands it over at the end, so `modules` keeps its old content when the
// text is refused.
bool parse_module_list(const std::string& text, std::vector<int>& modules)
{
    std::vector<int> result;
    std::istringstream items(text);
    std::string item;
    // Counts the items so that empty text is refused before text.back() is called on it, which
    // would be undefined.
    size_t nItems = 0;
    // getline gives an empty item for the middle of "1,,2", which parse_number refuses, but none
    // after a trailing comma; that is why the last character is looked at after the loop.
    while (std::getline(items, item, ',')) {
        ++nItems;
        // The first dash splits the range. "-5" fails on its empty low end, "1-2-3" on the high
        // end "2-3", and "5-3" because the high end is below the low one.
        size_t nDash = item.find('-');
        long nLow = 0;
        long nHigh = 0;
        if (nDash == std::string::npos) {
            if (!parse_number(item, 0, 254, nLow))
                return false;
            nHigh = nLow;
        } else if (!parse_number(item.substr(0, nDash), 0, 254, nLow) ||
                   !parse_number(item.substr(nDash + 1), 0, 254, nHigh) || nHigh < nLow) {
            return false;
        }
        for (long n = nLow; n <= nHigh; ++n)
            result.push_back(static_cast<int>(n));
    }
    // An empty item ("1,,2" or a trailing comma) is a typing error.
    if (nItems == 0 || text.back() == ',' || result.empty())
        return false;
    // unique drops only neighbours that are equal, so the sort must come first: "1-3,2" gives
    // 1,2,3,2, then 1,2,2,3, then 1,2,3.
    std::sort(result.begin(), result.end());
    result.erase(std::unique(result.begin(), result.end()), result.end());
    modules = result;
    return true;
}

namespace {

// parse_inventory, keeping in `faulty` the entries of the lines with
// faults, for the checks of their files and addresses.
bool parse_lines(const std::string& text, const std::string& sFile,
                 std::vector<TInventoryEntry>& entries, std::vector<TInventoryEntry>& faulty,
                 std::vector<std::string>& errors)
{
    // Only `entries` is emptied; `faulty` and `errors` are added to.
    entries.clear();
    std::set<std::string> names;
    std::istringstream lines(text);
    std::string line;
    int nLine = 0;
    // The messages already there are not this text's faults, so the count at entry is what success
    // is measured against.
    size_t nErrors = errors.size();
    while (std::getline(lines, line)) {
        ++nLine;
        std::string where = sFile + ":" + std::to_string(nLine) + ": ";
        // A line refused here or for a zero byte is in neither list, so load_inventory checks no
        // address or password of it.
        if (line.size() > nMaxLine) {
            errors.push_back(where + "line longer than " + std::to_string(nMaxLine) + " bytes");
            continue;
        }
        if (line.find('\0') != std::string::npos) {
            errors.push_back(where + "binary data (a zero byte)");
            continue;
        }
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        std::istringstream fields(line);
        std::vector<std::string> words;
        std::string word;
        // A word that begins with "#" starts a comment to the end of the line.
        while (fields >> word && word[0] != '#')
            words.push_back(word);
        if (words.empty())
            continue;
        // Every fault of the line is told, not only its first.
        TInventoryEntry entry;
        entry.nLine = nLine;
        std::vector<std::string> faults;
        entry.sName = words[0];
        // A bad name is kept out of `names`, so it is reported as bad but not also as listed
        // twice.
        bool fNamed = valid_name(words[0]);
        if (!fNamed)
            faults.push_back("bad exchange name \"" + words[0] + "\" (" + sNameRule + ")");
        if (words.size() < 2)
            faults.push_back("exchange " + entry.sName + " has no address");
        else
            entry.sAddress = words[1];
        std::set<std::string> seen;
        for (size_t i = 2; i < words.size(); ++i) {
            std::string sError;
            if (!parse_option(words[i], entry, seen, sError))
                faults.push_back(sError);
        }
        if (!entry.sPasswordFile.empty() && !entry.sPasswordCred.empty())
            faults.push_back("password-file and password-cred both given: an exchange has one "
                             "password");
        // The name is taken even when its line has other faults, so a second line with the same
        // name is a fault whether or not the first one was sound.
        if (fNamed && !names.insert(entry.sName).second)
            faults.push_back("exchange " + entry.sName + " is listed twice");
        for (const std::string& fault : faults)
            errors.push_back(where + fault);
        (faults.empty() ? entries : faulty).push_back(entry);
    }
    // Said only when no line had a fault: a file that is empty or holds just comments is an error,
    // but one whose lines are all faulty has been explained already.
    if (errors.size() == nErrors && entries.empty())
        errors.push_back(sFile + ": lists no exchange");
    return errors.size() == nErrors;
}

} // namespace

bool parse_inventory(const std::string& text, const std::string& sFile,
                     std::vector<TInventoryEntry>& entries, std::vector<std::string>& errors)
{
    std::vector<TInventoryEntry> faulty;
    return parse_lines(text, sFile, entries, faulty, errors);
}

bool read_inventory_file(const std::string& sFile, std::string& text, std::string& sError)
{
    text.clear();
    int fd = open(sFile.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info;
    // Opening a directory for reading succeeds and only read would fail, so it is told apart here
    // with a plainer message.
    if (fd >= 0 && fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
        close(fd);
        sError = sFile + ": a directory, not an inventory";
        return false;
    }
    if (fd < 0) {
        sError = sFile + ": " + std::strerror(errno);
        return false;
    }
    // One byte past the limit tells a file too large from one just so.
    char buffer[65536];
    // After the loop n tells why it ended: 0 at the end of the file, below 0 on an error other
    // than an interrupted read, above 0 when the limit was passed. The text can exceed the limit
    // by one buffer at most.
    ssize_t n = 0;
    while (text.size() <= nMaxFile &&
           ((n = read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)))
        if (n > 0)
            text.append(buffer, static_cast<size_t>(n));
    // Saved before close, which may change errno.
    int err = errno;
    close(fd);
    if (n < 0) {
        sError = sFile + ": " + std::strerror(err);
        return false;
    }
    if (text.size() > nMaxFile) {
        sError = sFile + ": larger than " + std::to_string(nMaxFile) + " bytes";
        return false;
    }
    return true;
}

bool inventory_names(const std::string& sFile, std::vector<std::string>& names,
                     std::vector<std::string>& errors)
{
    std::string text, sError;
    std::vector<TInventoryEntry> entries;
    if (!read_inventory_file(sFile, text, sError)) {
        errors.push_back(sError);
        return false;
    }
    if (!parse_inventory(text, sFile, entries, errors))
        return false;
    // Reached only when every line is sound, so on failure `names` stays as the caller had it.
    names.clear();
    for (const TInventoryEntry& e : entries)
        names.push_back(e.sName);
    return true;
}

bool load_inventory(const std::string& sFile, std::vector<TInventoryEntry>& entries,
                    std::vector<std::string>& errors)
{
    std::string text;
    std::string sReadError;
    if (!read_inventory_file(sFile, text, sReadError)) {
        errors.push_back(sReadError);
        return false;
    }
    // Every line is checked, those with faults too: every fault is told at
    // once.
    std::vector<TInventoryEntry> faulty;
    // The result is not needed: a fault leaves a message in `errors`, which decides the outcome at
    // the end.
    parse_lines(text, sFile, entries, faulty, errors);
    auto check = [&](TInventoryEntry& entry) {
        std::string where = sFile + ":" + std::to_string(entry.nLine) + ": ";
        std::string sError;
        bool fResolve = false;
        // When parse_target fails and sets fResolve, no message is added: the entry stays, with
        // fResolved false. A failure without fResolve is a fault of the line. A line without an
        // address was reported by the parser and is passed over.
        entry.fResolved =
            !entry.sAddress.empty() && parse_target(entry.sAddress, entry.target, fResolve, sError);
        if (!entry.sAddress.empty() && !entry.fResolved && !fResolve)
            errors.push_back(where + sError);
        if (!entry.sPasswordFile.empty() &&
            !read_password_file(entry.sPasswordFile, entry.sPassword, sError))
            errors.push_back(where + sError);
        if (!entry.sPasswordCred.empty() &&
            !read_password_credential(entry.sPasswordCred, entry.sPassword, sError))
            errors.push_back(where + sError);
        // Says that the line names a password of its own, even if reading it failed; in that case
        // a message was added and the load as a whole fails.
        entry.fPassword = !entry.sPasswordFile.empty() || !entry.sPasswordCred.empty();
    };
    for (TInventoryEntry& entry : entries)
        check(entry);
    for (TInventoryEntry& entry : faulty)
        check(entry);
    std::stable_sort(errors.begin(), errors.end(), [&](const std::string& a, const std::string& b) {
        return line_of(a, sFile) < line_of(b, sFile);
    });
    return errors.empty();
}
