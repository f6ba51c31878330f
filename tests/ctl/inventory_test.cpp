// The inventory parser, --shard and the selection of exchanges: tables of
// inventory text and the entries or messages they give.
#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "exchange/password.h"
#include "fleet/inventory.h"
#include "fleet/shards.h"
#include "harness.h"

namespace {

// One row of the table of sound texts: the text and the fields expected of the single entry it
// yields. Fields whose option is absent from the text are expected at their defaults, such as 0
// for the timeout.
struct TGoodCase {
    const char* sText;
    const char* sName;
    const char* sAddress;
    const char* sPasswordFile;
    // Expected in rising order with repeats folded, whatever the order in the text: "5,5,4-5"
    // gives {4, 5}, and "1-3,63" gives {1, 2, 3, 63}.
    std::vector<int> modules;
    int nTimeout;
};

TEST(Inventory, ParsesEveryFieldAndOption)
{
    // Beyond the plain fields, the rows show that blank lines, leading spaces, whole-line and
    // trailing comments and a CRLF line end leave no trace in the entry.
    const TGoodCase cases[] = {
        {"north-1 10.20.0.5\n", "north-1", "10.20.0.5", "", {}, 0},
        {"lab 127.0.0.1:10002 modules=1-3,63\n", "lab", "127.0.0.1:10002", "", {1, 2, 3, 63}, 0},
        {"  # comment\n\nx.y_z host.example:1 timeout=30 # trailing comment\n",
         "x.y_z",
         "host.example:1",
         "",
         {},
         30},
        {"a localhost:65535 password-file=/etc/pw modules=5,5,4-5\r\n",
         "a",
         "localhost:65535",
         "/etc/pw",
         {4, 5},
         0},
        {"b 1.2.3.4 modules=0-254", "b", "1.2.3.4", "", {}, 0},
    };
    for (const TGoodCase& c : cases) {
        SCOPED_TRACE(c.sText);
        std::vector<TInventoryEntry> entries;
        std::vector<std::string> errors;
        // The message after << is evaluated only when the assertion fails, so errors.front() is
        // not called on the empty list of a successful parse.
        ASSERT_TRUE(parse_inventory(c.sText, "inv", entries, errors)) << errors.front();
        // An ASSERT, not an EXPECT, because entries[0] is read next and must exist.
        ASSERT_EQ(entries.size(), 1u);
        const TInventoryEntry& e = entries[0];
        EXPECT_EQ(e.sName, c.sName);
        EXPECT_EQ(e.sAddress, c.sAddress);
        EXPECT_EQ(e.sPasswordFile, c.sPasswordFile);
        // The range 0-254 expands to 255 numbers, both ends included. The table leaves that row's
        // list empty rather than spell it out, so only the count is compared here.
        if (std::string(c.sName) == "b")
            EXPECT_EQ(e.modules.size(), 255u);
        else
            EXPECT_EQ(e.modules, c.modules);
        EXPECT_EQ(e.nTimeout, c.nTimeout);
    }
}

// One row of the table of refused texts. The message is compared in full, so a change of wording
// in the parser has to be made here too.
struct TBadCase {
    const char* sText;
    const char* sMessage; // the whole first message
};

TEST(Inventory, RefusesFaultsNamingFileAndLine)
{
    const TBadCase cases[] = {
        {"a 1.2.3.4 colour=red\n", "inv:1: unknown option \"colour\" (known: password-file, "
                                   "password-cred, modules, timeout)"},
        {"a 1.2.3.4\n# x\na 1.2.3.5\n", "inv:3: exchange a is listed twice"},
        {"a\n", "inv:1: exchange a has no address"},
        {".hidden 1.2.3.4\n", "inv:1: bad exchange name \".hidden\" (letters, digits, '-', '_', "
                              "'.'; not starting with '.' or '-')"},
        {"a/b 1.2.3.4\n", "inv:1: bad exchange name \"a/b\" (letters, digits, '-', '_', '.'; not "
                          "starting with '.' or '-')"},
        {"a 1.2.3.4 modules=1-\n",
         "inv:1: bad module list \"1-\" (numbers 0 to 254 and ranges such as 1-17)"},
        {"a 1.2.3.4 modules=5-3\n",
         "inv:1: bad module list \"5-3\" (numbers 0 to 254 and ranges such as 1-17)"},
        {"a 1.2.3.4 modules=255\n",
         "inv:1: bad module list \"255\" (numbers 0 to 254 and ranges such as 1-17)"},
        {"a 1.2.3.4 modules=1,,2\n",
         "inv:1: bad module list \"1,,2\" (numbers 0 to 254 and ranges such as 1-17)"},
        {"a 1.2.3.4 timeout=0\n", "inv:1: bad timeout \"0\" (seconds, 1 to 86400)"},
        {"a 1.2.3.4 timeout=5 timeout=6\n", "inv:1: option \"timeout\" given twice"},
        {"a 1.2.3.4 password-file=\n", "inv:1: option \"password-file=\" wants key=value"},
        {"a 1.2.3.4 password-cred=x password-cred=y\n",
         "inv:1: option \"password-cred\" given twice"},
        {"a 1.2.3.4 password-cred=x password-file=/etc/pw\n",
         "inv:1: password-file and password-cred both given: an exchange has one password"},
        {"# only comments\n\n", "inv: lists no exchange"},
    };
    for (const TBadCase& c : cases) {
        SCOPED_TRACE(c.sText);
        std::vector<TInventoryEntry> entries;
        std::vector<std::string> errors;
        EXPECT_FALSE(parse_inventory(c.sText, "inv", entries, errors));
        // Stops here when nothing was reported, since front() on an empty vector is undefined.
        ASSERT_FALSE(errors.empty());
        EXPECT_EQ(errors.front(), c.sMessage);
    }
}

// A line with several faults has each of them told, in the order of the
// line; the sound lines around it are taken.
TEST(Inventory, ReportsEveryFaultOfALine)
{
    std::vector<TInventoryEntry> entries;
    std::vector<std::string> errors;
    EXPECT_FALSE(parse_inventory("ok 1.2.3.4\n"
                                 ".bad 1.2.3.4 colour=red timeout=0 modules=1-\n"
                                 "ok 1.2.3.5 timeout=1 timeout=2\n",
                                 "inv", entries, errors));
    const std::string rule = " (letters, digits, '-', '_', '.'; not starting with '.' or '-')";
    // Comparing whole vectors checks the number and the order of the messages as well as their
    // wording.
    EXPECT_EQ(errors,
              (std::vector<std::string>{
                  "inv:2: bad exchange name \".bad\"" + rule,
                  "inv:2: unknown option \"colour\" (known: password-file, password-cred, "
                  "modules, timeout)",
                  "inv:2: bad timeout \"0\" (seconds, 1 to 86400)",
                  "inv:2: bad module list \"1-\" (numbers 0 to 254 and ranges such as 1-17)",
                  "inv:3: option \"timeout\" given twice",
                  "inv:3: exchange ok is listed twice",
              }));
    // The sound entry is kept although the parse as a whole returned false. Neither ".bad" nor the
    // second "ok" is added, so a caller must go by the return value and not by whether entries is
    // filled.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].sName, "ok");
}

TEST(Inventory, ReportsEveryFaultyLine)
{
    std::vector<TInventoryEntry> entries;
    std::vector<std::string> errors;
    EXPECT_FALSE(
        parse_inventory("a 1.2.3.4 x=1\nb 1.2.3.4\nc 1.2.3.4 modules=x\n", "inv", entries, errors));
    ASSERT_EQ(errors.size(), 2u);
    // The first six characters are exactly "inv:1:", so only the file and line are compared here,
    // not the wording.
    EXPECT_EQ(errors[0].substr(0, 6), "inv:1:");
    EXPECT_EQ(errors[1].substr(0, 6), "inv:3:");
}

// Loading checks what parsing cannot: addresses and password files.
TEST(Inventory, LoadChecksAddressesAndPasswordFiles)
{
    TempDir dir;
    std::string good = dir.file("good.pw");
    std::string open = dir.file("open.pw");
    std::string group = dir.file("group.pw");
    std::string shortPw = dir.file("short.pw");
    // The first three files have the same content, so that a difference in the outcome can come
    // only from their modes.
    write_file(good, {'5', '3', '7', '2', '6', '4', '\n'});
    write_file(open, {'5', '3', '7', '2', '6', '4', '\n'});
    write_file(group, {'5', '3', '7', '2', '6', '4', '\n'});
    write_file(shortPw, {'5', '3', '7', '\n'});
    // An explicit chmod gives the exact mode, which the process's umask would otherwise influence
    // at creation. 0604 adds read for others and 0640 read for the group; 0600 leaves both out.
    ASSERT_EQ(chmod(good.c_str(), 0600), 0);
    ASSERT_EQ(chmod(open.c_str(), 0604), 0);
    ASSERT_EQ(chmod(group.c_str(), 0640), 0);
    ASSERT_EQ(chmod(shortPw.c_str(), 0600), 0);
    // One inventory line and the beginning of the error it must give, without the file and line
    // prefix.
    struct TCase {
        std::string sLine;
        std::string sError; // empty: loads
    };
    const TCase cases[] = {
        {"a 127.0.0.1:10002 password-file=" + good, ""},
        {"a localhost", ""},
        // A name that does not resolve now is the run's failure, not the inventory's.
        {"a no-such-exchange.invalid", ""},
        {"a 1.2.3.256", "host '1.2.3.256' is neither an IPv4 address nor a host name"},
        {"a bad_host", "host 'bad_host' is neither an IPv4 address nor a host name"},
        {"a 1.2.3.4:0", "port '0' in '1.2.3.4:0' is not a number from 1 to 65535"},
        {"a 1.2.3.4:65536", "port '65536' in '1.2.3.4:65536' is not a number from 1 to 65535"},
        {"a 127.0.0.1 password-file=" + open, "password file " + open + " is readable by others"},
        {"a 127.0.0.1 password-file=" + group,
         "password file " + group + " is readable by its group"},
        {"a 127.0.0.1 password-file=" + shortPw,
         "the password in password file " + shortPw + " is 3 characters"},
        {"a 127.0.0.1 password-file=" + dir.file("missing"),
         "password file " + dir.file("missing") + ": No such file or directory"},
        {"a 127.0.0.1 password-file=" + dir.path(),
         "password file " + dir.path() + " is not a regular file"},
    };
    std::string inv = dir.file("inventory");
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.sLine);
        {
            // The inner block closes the stream, which flushes the text to disk before
            // load_inventory opens the file. Opening it again for the next case truncates it, so
            // one path serves them all.
            std::ofstream out(inv);
            out << "# fleet\n" << c.sLine << "\n";
        }
        std::vector<TInventoryEntry> entries;
        std::vector<std::string> errors;
        bool fLoaded = load_inventory(inv, entries, errors);
        if (c.sError.empty()) {
            EXPECT_TRUE(fLoaded);
            EXPECT_TRUE(errors.empty());
            continue;
        }
        EXPECT_FALSE(fLoaded);
        // One fault must give one message; a second one caused by the same fault would fail here.
        ASSERT_EQ(errors.size(), 1u);
        // Compares only the beginning of the message: the path, the four characters of ":2: " and
        // the expected text. Whatever follows, such as a hint or a mode, may vary without breaking
        // the test.
        EXPECT_EQ(errors[0].substr(0, inv.size() + 4 + c.sError.size()), inv + ":2: " + c.sError);
    }
    std::vector<TInventoryEntry> entries;
    std::vector<std::string> errors;
    {
        std::ofstream out(inv);
        out << "a 127.0.0.1:10002 password-file=" << good << "\n";
    }
    ASSERT_TRUE(load_inventory(inv, entries, errors));
    EXPECT_EQ(entries[0].target.sAddress, "127.0.0.1");
    EXPECT_EQ(entries[0].target.nPort, 10002);
    EXPECT_TRUE(entries[0].fPassword);
    EXPECT_EQ(entries[0].sPassword, "537264");
    // The system's reason for an inventory that cannot be read.
    EXPECT_FALSE(load_inventory(dir.file("absent"), entries, errors));
    // The vector is shared with the load before, so back() picks the message of the latest call.
    EXPECT_EQ(errors.back(), dir.file("absent") + ": No such file or directory");
    errors.clear();
    EXPECT_FALSE(load_inventory(dir.path(), entries, errors));
    EXPECT_EQ(errors.back(), dir.path() + ": a directory, not an inventory");
    // A line's unsafe password file is told beside its other faults.
    {
        std::ofstream out(inv);
        out << "a 127.0.0.1:0 colour=red password-file=" << open << "\n";
    }
    // Without this, the message of the directory case could be counted among the three expected
    // below.
    errors.clear();
    EXPECT_FALSE(load_inventory(inv, entries, errors));
    ASSERT_EQ(errors.size(), 3u) << errors.front();
    // The unknown option is told first although the address stands before it in the line: what
    // parsing finds precedes what loading finds, and among the latter the address precedes the
    // password file.
    EXPECT_NE(errors[0].find(":1: unknown option \"colour\""), std::string::npos) << errors[0];
    EXPECT_NE(errors[1].find(":1: port '0' in '127.0.0.1:0'"), std::string::npos) << errors[1];
    EXPECT_NE(errors[2].find(":1: password file " + open + " is readable by others"),
              std::string::npos)
        << errors[2];
}

// The bytes of a POSIX access ACL as the kernel keeps them: version 2,
// then (tag, permission, id) entries.
std::string acl_bytes(const std::vector<std::array<unsigned, 3>>& entries)
{
    // A braced list of four chars keeps the zero bytes; a string built from a C literal would end
    // at the first of them. The four bytes are the version as a 32-bit number, low byte first.
    std::string bytes = {2, 0, 0, 0};
    for (const auto& e : entries) {
        // Tag and permission are 16-bit fields, low byte first. The values used here fit in one
        // byte, so the high byte is a constant 0.
        bytes += {static_cast<char>(e[0]), 0, static_cast<char>(e[1]), 0};
        // Appends the id low byte first. For {nUser, 4, 1000}, with 1000 = 0x3E8, the whole entry
        // becomes 02 00 04 00 E8 03 00 00.
        for (int i = 0; i < 4; ++i)
            bytes += static_cast<char>((e[2] >> (8 * i)) & 0xFF);
    }
    return bytes;
}

// The kernel's tags for the kinds of ACL entry. The permission beside a tag is the usual digit, 4
// for read and 2 for write, so 6 is both.
const unsigned nUserObj = 1, nUser = 2, nGroupObj = 4, nGroup = 8, nMask = 0x10, nOther = 0x20;
const unsigned nAny = 0xFFFFFFFF; // the id of an entry that has none

// What systemd does with a credential that root owns: an ACL entry that
// lets the service's user read it, the group bits its mask. Only that user
// may read; any other reader refuses it.
TEST(Credential, AclMayLetThisUserAloneRead)
{
    // One ACL, whether user 997 may be its only reader besides the owner, and the reason expected
    // when it may not.
    struct TCase {
        const char* sName;
        std::vector<std::array<unsigned, 3>> entries;
        bool fOk;
        const char* sWhy;
    };
    // The refused rows differ from the accepted first one in who else may read: a named user, the
    // owning group, a named group or others. The owner's own read permission is never a reason to
    // refuse, and the last row shows that write permission for user 997 is none either.
    const TCase cases[] = {
        {"systemd's",
         {{nUserObj, 4, nAny},
          {nUser, 4, 997},
          {nGroupObj, 0, nAny},
          {nMask, 4, nAny},
          {nOther, 0, nAny}},
         true,
         ""},
        {"another user",
         {{nUserObj, 4, nAny},
          {nUser, 4, 1000},
          {nGroupObj, 0, nAny},
          {nMask, 4, nAny},
          {nOther, 0, nAny}},
         false,
         "its ACL lets user 1000 read it"},
        {"its group",
         {{nUserObj, 4, nAny},
          {nUser, 4, 997},
          {nGroupObj, 4, nAny},
          {nMask, 4, nAny},
          {nOther, 0, nAny}},
         false,
         "its ACL lets its group read it"},
        {"a group",
         {{nUserObj, 4, nAny},
          {nGroup, 6, 50},
          {nGroupObj, 0, nAny},
          {nMask, 6, nAny},
          {nOther, 0, nAny}},
         false,
         "its ACL lets group 50 read it"},
        {"others",
         {{nUserObj, 4, nAny}, {nGroupObj, 0, nAny}, {nOther, 4, nAny}},
         false,
         "its ACL lets others read it"},
        {"this user may write", {{nUserObj, 6, nAny}, {nUser, 6, 997}, {nMask, 6, nAny}}, true, ""},
    };
    for (const TCase& c : cases) {
        std::string sWhy;
        // The uid 997 passed here is the one in the accepted rows. The reason is a fresh string
        // for each case and must stay empty when the ACL is accepted.
        EXPECT_EQ(acl_reads_only(acl_bytes(c.entries), 997, sWhy), c.fOk) << c.sName;
        EXPECT_EQ(sWhy, c.sWhy) << c.sName;
    }
    std::string sWhy;
    EXPECT_FALSE(acl_reads_only("", 997, sWhy));
    // One entry makes 4 + 8 = 12 bytes; cut to 9, the data ends inside the entry. Such data must
    // be refused rather than read past its end.
    EXPECT_FALSE(acl_reads_only(acl_bytes({{nUserObj, 4, nAny}}).substr(0, 9), 997, sWhy));
    EXPECT_EQ(sWhy, "an ACL of a form not known");
}

// password-cred=NAME reads $CREDENTIALS_DIRECTORY/NAME as a password file
// is read; a name is no path.
TEST(Credential, PasswordFromTheCredentialsDirectory)
{
    TempDir dir;
    std::string creds = dir.file("credentials");
    ASSERT_EQ(mkdir(creds.c_str(), 0700), 0);
    // Writes one credential file with exactly the given mode. The length comes from strlen, so the
    // terminating NUL does not get into the file.
    auto credential = [&](const std::string& sName, const char* sText, mode_t mode) {
        write_file(creds + "/" + sName, std::vector<uint8_t>(sText, sText + std::strlen(sText)));
        // A failed ASSERT returns from the lambda only, not from the test; it also requires the
        // lambda to return void.
        ASSERT_EQ(chmod((creds + "/" + sName).c_str(), mode), 0);
    };
    credential("north.pw", "246810\n", 0400);
    credential("group.pw", "246810\n", 0440);
    credential("short.pw", "2468\n", 0400);
    // This file is a sibling of the credentials directory, well formed and with mode 0600.
    // "../outside.pw" would therefore lead to a readable password, and its refusal must come from
    // the name, not from a missing or unfit file.
    std::string outside = dir.file("outside.pw");
    write_file(outside, {'1', '2', '3', '4', '5', '6', '\n'});
    ASSERT_EQ(chmod(outside.c_str(), 0600), 0);
    struct TCase {
        const char* sDir; // CREDENTIALS_DIRECTORY; nullptr: unset, "@": the test's
        std::string sName;
        std::string sError; // empty: read, "246810"
    };
    // The four names that are refused as names are told in quotes and without the directory;
    // faults of the file itself are told with its full path.
    const TCase cases[] = {
        {"@", "north.pw", ""},
        {nullptr, "north.pw",
         "credential north.pw: CREDENTIALS_DIRECTORY is not set (a systemd unit's "
         "LoadCredential=north.pw:FILE sets it)"},
        {"", "north.pw", "credential north.pw: CREDENTIALS_DIRECTORY is not set"},
        {"@", "../outside.pw",
         "credential \"../outside.pw\" is no credential's name (no '/', no '..')"},
        {"@", "sub/north.pw", "credential \"sub/north.pw\" is no credential's name"},
        {"@", "..", "credential \"..\" is no credential's name"},
        {"@", ".", "credential \".\" is no credential's name"},
        {"@", "missing.pw", "credential " + creds + "/missing.pw: No such file or directory"},
        {"@", "group.pw",
         "credential " + creds + "/group.pw is readable by its group (mode 0440); refusing it"},
        {"@", "short.pw", "the password in credential " + creds + "/short.pw is 4 characters"},
    };
    std::string inv = dir.file("inventory");
    for (const TCase& c : cases) {
        // A null pointer must not be appended to a string, so the unset case is shown as
        // "(unset)".
        SCOPED_TRACE(c.sName + " in " + (c.sDir == nullptr ? "(unset)" : c.sDir));
        // Held by pointer so that the variable is set only in the cases that want it, yet the
        // object lives to the end of the iteration and so covers the load below.
        std::unique_ptr<ScopedEnv> env;
        // The null check must come first: building a std::string from a null pointer is undefined.
        if (c.sDir != nullptr)
            env = std::make_unique<ScopedEnv>("CREDENTIALS_DIRECTORY",
                                              std::string(c.sDir) == "@" ? creds : c.sDir);
        else
            unsetenv("CREDENTIALS_DIRECTORY");
        {
            std::ofstream out(inv);
            out << "north 127.0.0.1 password-cred=" << c.sName << "\n";
        }
        std::vector<TInventoryEntry> entries;
        std::vector<std::string> errors;
        bool fLoaded = load_inventory(inv, entries, errors);
        if (c.sError.empty()) {
            ASSERT_TRUE(fLoaded) << errors.front();
            EXPECT_TRUE(entries[0].fPassword);
            EXPECT_EQ(entries[0].sPassword, "246810");
            continue;
        }
        EXPECT_FALSE(fLoaded);
        ASSERT_EQ(errors.size(), 1u);
        // The credential is on the only line of this inventory, hence ":1: "; the 4 is the length
        // of that text.
        EXPECT_EQ(errors[0].substr(0, inv.size() + 4 + c.sError.size()), inv + ":1: " + c.sError);
    }
}

// The same through the file system's own ACL, where it keeps one: a
// credential of root's with an entry for this user is read; one with an
// entry for another user is refused, saying so.
TEST(Credential, RootsCredentialWithAnAclForThisUser)
{
    TempDir dir;
    ScopedEnv env("CREDENTIALS_DIRECTORY", dir.path().c_str());
    const unsigned nMe = geteuid();
    // The uid of the ACL's named entry and the text expected in the error. An empty text means
    // that the credential is read. The second uid need not exist; it only has to differ from the
    // test's own.
    const std::pair<unsigned, const char*> cases[] = {
        {nMe, ""},
        {nMe + 4242, "its ACL lets user "},
    };
    for (const auto& c : cases) {
        std::string path = dir.file("cred-" + std::to_string(c.first));
        write_file(path, {'2', '4', '6', '8', '1', '0', '\n'});
        // This has to precede the ACL. On a file that has one, chmod changes the mask through the
        // group bits, and 0400 would set the mask to 0 and so cancel the named user's read
        // permission.
        ASSERT_EQ(chmod(path.c_str(), 0400), 0);
        std::string acl = acl_bytes({{nUserObj, 4, nAny},
                                     {nUser, 4, c.first},
                                     {nGroupObj, 0, nAny},
                                     {nMask, 4, nAny},
                                     {nOther, 0, nAny}});
        // Not all file systems store ACLs, and then the test is skipped rather than failed.
        // GTEST_SKIP returns from the test at once, so the checks below run only with the ACL in
        // place.
        if (setxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0)
            GTEST_SKIP() << "no ACL on this file system: " << std::strerror(errno);
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        // Setting the ACL turned 0400 into 0440, the very mode refused for group.pw in the test
        // above. The mode alone cannot tell the two apart, so the reader has to look at the ACL.
        EXPECT_EQ(st.st_mode & 0777, 0440u) << "the mask shows in the group bits";
        std::string sPassword;
        std::string sError;
        bool fRead = read_password_credential("cred-" + std::to_string(c.first), sPassword, sError);
        EXPECT_EQ(fRead, c.second[0] == '\0') << sError;
        if (fRead)
            EXPECT_EQ(sPassword, "246810");
        else
            EXPECT_NE(sError.find(c.second), std::string::npos) << sError;
    }
}

// Indexes count from 1, so with four shards "0/4" and "5/4" fall just outside on either side. The
// refused texts also cover missing parts, a third number, a sign, the two separators mixed as in
// "1-2/4", and a count above the upper limit.
TEST(Shard, ParsesOnlyIndexWithinCount)
{
    int i = 0;
    int n = 0;
    EXPECT_TRUE(parse_shard("1/1", i, n));
    EXPECT_TRUE(parse_shard("3/4", i, n));
    EXPECT_EQ(i, 3);
    EXPECT_EQ(n, 4);
    // "I-N", for a systemd instance name, means the same.
    EXPECT_TRUE(parse_shard("2-5", i, n));
    EXPECT_EQ(i, 2);
    EXPECT_EQ(n, 5);
    for (const char* bad : {"0/4", "5/4", "1/0", "1", "/4", "1/", "a/b", "-1/4", "1/4/2", "", "0-4",
                            "5-4", "1-", "-4", "1-4-2", "1-2/4", "1/100001"})
        EXPECT_FALSE(parse_shard(bad, i, n)) << bad;
}

// The assignment is fixed by the name and N: a change of the hash moves the
// shards of hosts already in service, and must break this table.
TEST(Shard, AssignmentIsFixedByNameAndCount)
{
    // Each list of shards runs parallel to counts below: "oslo" is in shard 1 of 2, 3 of 3, 4 of 4
    // and 6 of 7. A count added there needs a value in each row and a higher bound in the loop.
    struct {
        const char* name;
        std::vector<int> shards; // for N = 1, 2, 3, 4, 7
    } cases[] = {
        {"lab", {1, 2, 2, 2, 2}},        {"x0", {1, 2, 3, 3, 3}},
        {"x1", {1, 2, 2, 2, 7}},         {"x2", {1, 1, 3, 4, 4}},
        {"x4", {1, 1, 1, 1, 6}},         {"oslo", {1, 1, 3, 4, 6}},
        {"helsinki-1", {1, 2, 2, 2, 2}}, {"exchange-with-a-long-name", {1, 1, 3, 3, 3}},
    };
    const int counts[] = {1, 2, 3, 4, 7};
    for (const auto& c : cases)
        for (size_t k = 0; k < 5; ++k)
            EXPECT_EQ(shard_of(c.name, counts[k]), c.shards[k]) << c.name << " of " << counts[k];
    // Pins the 64-bit weights themselves, so that a changed hash is noticed even if the shard
    // numbers in the table happen to stay the same.
    EXPECT_EQ(shard_weight("lab", 1), 0x943b9b438ed54101u);
    EXPECT_EQ(shard_weight("lab", 3), 0x15172fc341b7e468u);
}

TEST(Shard, EveryExchangeInExactlyOneShard)
{
    // Only the names are filled in, because the choice of a shard rests on the name and the count
    // alone.
    std::vector<TInventoryEntry> all(50);
    for (size_t k = 0; k < all.size(); ++k)
        all[k].sName = "x" + std::to_string(k);
    for (int n = 1; n <= 7; ++n) {
        std::vector<int> seen(all.size(), 0);
        for (int i = 1; i <= n; ++i) {
            std::vector<TInventoryEntry> chosen;
            std::string sError;
            // The empty list of names means no narrowing; otherwise the count of one for each
            // exchange below could not be reached.
            ASSERT_TRUE(select_entries(all, i, n, {}, chosen, sError));
            for (const TInventoryEntry& e : chosen) {
                // The digits after the "x" are the index in all: "x17" raises seen[17].
                ++seen[std::stoul(e.sName.substr(1))];
                // Ties the two functions together: what select_entries picks for shard i must be
                // what shard_of says.
                EXPECT_EQ(shard_of(e.sName, n), i) << e.sName;
            }
        }
        // A 0 here is an exchange that no shard would handle, a 2 one that two shards would
        // handle.
        for (size_t k = 0; k < all.size(); ++k)
            EXPECT_EQ(seen[k], 1) << "exchange " << k << " with " << n << " shards";
    }
}

// The shards of a run as a map from name to shard.
std::map<std::string, int> assignment(const std::vector<TInventoryEntry>& all, int nCount)
{
    std::map<std::string, int> shards;
    for (int i = 1; i <= nCount; ++i) {
        std::vector<TInventoryEntry> chosen;
        std::string sError;
        // EXPECT, since the ASSERT macros return without a value and cannot be used in a function
        // that returns a map.
        EXPECT_TRUE(select_entries(all, i, nCount, {}, chosen, sError));
        for (const TInventoryEntry& e : chosen)
            EXPECT_TRUE(shards.emplace(e.sName, i).second) << e.sName << " in two shards";
    }
    // emplace above catches a name chosen twice; this catches names chosen by no shard. It relies
    // on the names in all being distinct.
    EXPECT_EQ(shards.size(), all.size());
    return shards;
}

std::vector<TInventoryEntry> generated_inventory(size_t nSize)
{
    std::vector<TInventoryEntry> all(nSize);
    // Gives scattered names that are the same on every run: k = 1 gives 7919, and k = 13 gives
    // 102947 % 100003 = 2944. As 100003 is prime, the numbers stay distinct for sizes up to
    // 100003.
    for (size_t k = 0; k < nSize; ++k)
        all[k].sName = "exchange-" + std::to_string(k * 7919 % 100003);
    return all;
}

// A line inserted at the top, or removed, moves no other exchange.
TEST(Shard, InsertingOrRemovingALineMovesOnlyThatExchange)
{
    std::vector<TInventoryEntry> all = generated_inventory(200);
    for (int n : {2, 3, 5}) {
        std::map<std::string, int> before = assignment(all, n);
        std::vector<TInventoryEntry> inserted = all;
        // Inserting at the front shifts the position of all the others, so an assignment that
        // depended on position would show.
        inserted.insert(inserted.begin(), TInventoryEntry{});
        inserted.front().sName = "newcomer";
        std::map<std::string, int> after = assignment(inserted, n);
        after.erase("newcomer");
        EXPECT_EQ(after, before) << n << " shards, a line inserted";
        std::vector<TInventoryEntry> removed(all.begin() + 1, all.end());
        std::map<std::string, int> fewer = assignment(removed, n);
        // Comes only after the comparison with the inserted list, which needs the full map.
        before.erase(all.front().sName);
        EXPECT_EQ(fewer, before) << n << " shards, a line removed";
    }
}

// From N to N+1 shards, only exchanges bound for the new shard move, about
// 1/(N+1) of them, and the shards stay about even.
TEST(Shard, OneMoreShardMovesAboutItsShare)
{
    std::vector<TInventoryEntry> all = generated_inventory(1000);
    for (int n = 1; n <= 8; ++n) {
        std::map<std::string, int> before = assignment(all, n);
        std::map<std::string, int> after = assignment(all, n + 1);
        size_t nMoved = 0;
        std::vector<size_t> sizes(static_cast<size_t>(n + 1), 0);
        for (const auto& item : after) {
            // Shards count from 1, the vector from 0.
            ++sizes[static_cast<size_t>(item.second - 1)];
            if (item.second != before[item.first]) {
                ++nMoved;
                // A move between two old shards would be needless, as the new shard takes its part
                // from the old ones directly.
                EXPECT_EQ(item.second, n + 1) << item.first << " moved between old shards";
            }
        }
        // For n = 3 the share is 1000 / 4 = 250, so between 125 and 375 exchanges may move, and
        // the same bounds hold for the size of each of the four shards. Names and hash are fixed,
        // so the result cannot vary by chance from run to run.
        double share = 1000.0 / (n + 1);
        EXPECT_GE(nMoved, 0.5 * share) << n << " to " << n + 1;
        EXPECT_LE(nMoved, 1.5 * share) << n << " to " << n + 1;
        for (size_t size : sizes) {
            EXPECT_GE(size, 0.5 * share) << n + 1 << " shards";
            EXPECT_LE(size, 1.5 * share) << n + 1 << " shards";
        }
    }
}

TEST(Shard, NamesNarrowAndUnknownNamesAreRefused)
{
    std::vector<TInventoryEntry> all(4);
    for (size_t k = 0; k < all.size(); ++k)
        all[k].sName = "x" + std::to_string(k);
    std::vector<TInventoryEntry> chosen;
    std::string sError;
    // Shard and names both have to match. With two shards x2 falls in shard 1 and x1 in shard 2,
    // as the table above has it, so only x2 is left. Leaving out x1 is no error, since the
    // inventory does list it.
    ASSERT_TRUE(select_entries(all, 1, 2, {"x2", "x1"}, chosen, sError));
    ASSERT_EQ(chosen.size(), 1u);
    EXPECT_EQ(chosen[0].sName, "x2");
    // Shard 1 of 1 holds the whole inventory, so the refusal can only come from the name: the list
    // ends at x3.
    EXPECT_FALSE(select_entries(all, 1, 1, {"x9"}, chosen, sError));
    EXPECT_EQ(sError, "exchange x9 is not in the inventory");
}

} // namespace
