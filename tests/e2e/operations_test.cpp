// tarvex's three operations run whole against the simulated exchange: the
// listing, the read of a module's image into a file and the write of a file
// into a module. Each test compares tarvex's whole output and exit status,
// the simulator's whole log (every packet it received) and the files
// written. The faults of the modules and of the connection, and what each
// does to each operation, are in faults_test.cpp.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <ostream>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "harness.h"

namespace {

typedef std::vector<uint8_t> Bytes;

// A run longer than tarvex's own timers allow (10 s of silence) is a hang.
const double nRunLimit = 60;
const std::string sOk = "BINARYMODE_OK\n";

// A case of a table; ctest shows it by its name, not its bytes.
struct NamedCase {
    const char* sName;
};

std::ostream& operator<<(std::ostream& os, const NamedCase& c) { return os << c.sName; }

// Packets of a whole read from module 5: a request at each offset.
std::vector<std::string> read_requests(const std::vector<uint32_t>& offsets)
{
    std::vector<std::string> items;
    for (uint32_t offset : offsets)
        items.push_back(pkt(hex_read_request(5, offset)));
    return items;
}

// Offsets of the requests of a read served in blocks of `block` bytes up to
// `served` bytes: every block, then the request that gets the end block.
std::vector<uint32_t> block_offsets(uint32_t served, uint32_t block)
{
    std::vector<uint32_t> offsets;
    for (uint32_t offset = 0; offset < served; offset += block)
        offsets.push_back(offset);
    offsets.push_back(served);
    return offsets;
}

mode_t file_mode(const std::string& path)
{
    struct stat st = {};
    EXPECT_EQ(0, stat(path.c_str(), &st)) << path;
    return st.st_mode & 07777;
}

mode_t current_umask()
{
    mode_t mask = umask(0);
    umask(mask);
    return mask;
}

// --- listing ---------------------------------------------------------------

TEST(Listing, PrintsEveryModuleAndEndsFiveSecondsAfterTheLastReply)
{
    SimProcess sim({"--module", "num=1", "--module",
                    "num=5,type=2,version=10203,time=2009-03-14T15:26:53,status=0", "--module",
                    "num=17,type=5,version=65535,time=2000-01-01T00:00:00,status=1", "--module",
                    "num=42,type=4,version=0,time=2255-12-31T23:59:59", "--module",
                    "num=63,type=6,version=10,status=255", "--module",
                    "num=200,type=3,version=105"});
    ASSERT_TRUE(sim.started());
    TarvexRun run(sim, {});
    ASSERT_TRUE(run.markLog(pkt(hex_list_request()), nRunLimit));
    const RunResult& r = run.finish(nRunLimit);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(tarvex_start_text(sim.port()) + sOk +
                  "module 01 KRT  version 1.00.00 status OK  absent\n"
                  "module 05 RQ-1 version 1.02.03 status OK  [2009-03-14 15:26:53]\n"
                  "module 17 T906 version 6.55.35 status IGN [2000-01-01 00:00:00]\n"
                  "module 42 DGLN version 0.00.00 status OK  [2255-12-31 23:59:59]\n"
                  "module 63 ???  version 0.00.10 status IGN absent\n"
                  "module 200 RQ-2 version 0.01.05 status OK  absent\n",
              r.out);
    EXPECT_EQ("", r.err);
    // The replies follow the request at once; timer D then runs 5 s.
    EXPECT_GE(run.secondsAfterMark(), tarvex_seconds(4.5));
    EXPECT_LE(run.secondsAfterMark(), tarvex_seconds(5) + 10);
    ASSERT_TRUE(sim.stop());
    EXPECT_EQ(sim_log({{pkt(hex_list_request())}}), sim.log());
}

// A listing reply from module 9 that the simulator sends in the middle of a
// read or a write: printed, and the transfer goes on to its end.
struct TransferCase : NamedCase {
    std::vector<std::string> args;
    unsigned nAfterPacket; // the reply follows the answer to this packet
    std::string sTail;     // output after BINARYMODE_OK
};

class ListingReplyDuringTransfer : public ::testing::TestWithParam<TransferCase>
{
};

TEST_P(ListingReplyDuringTransfer, IsPrintedAndTheTransferCompletes)
{
    const TransferCase& c = GetParam();
    const std::string sReply = "00000900040000"
                               "03"
                               "db27"
                               "00351a0f060e0309";
    TempDir dir;
    const Bytes file = make_image(241, Image_LengthIsSize, 9);
    write_file(dir.file("w.bin"), file);
    SimProcess sim({"--module", "num=5,block=100", "--send-after",
                    std::to_string(c.nAfterPacket) + ":" + sReply});
    ASSERT_TRUE(sim.started());
    TarvexRun run(sim, c.args, dir.path());
    const RunResult& r = run.finish(nRunLimit);
    EXPECT_EQ(0, r.status);
    bool fRead = c.args.back() == "m5.bin";
    std::string sStart = fRead ? tarvex_start_text(sim.port(), "m5.bin")
                               : tarvex_start_text(sim.port(), "vkd_conf.bin", "w.bin");
    EXPECT_EQ(sStart + sOk + c.sTail, r.out);
    EXPECT_EQ("", r.err);
    ASSERT_TRUE(sim.stop());
    if (fRead) {
        EXPECT_EQ(sim_log({read_requests({0, 100, 200, 241})}), sim.log());
        EXPECT_EQ(make_image(241, Image_LengthIsSize, 5), read_file(dir.file("m5.bin")));
    } else {
        EXPECT_EQ(sim_log({{pkt(hex_write_start(5)), pkt(hex_write_block(5, file, 0, 150)),
                            pkt(hex_write_block(5, file, 150, 91)), pkt(hex_write_end(5, 241))}}),
                  sim.log());
        EXPECT_EQ(file, read_file(sim.savedPath(5)));
    }
}

const std::string sModule9 = "module 09 RQ-2 version 1.02.03 status OK  [2009-03-14 15:26:53]\n";

// clang-format off
INSTANTIATE_TEST_SUITE_P(Listing, ListingReplyDuringTransfer, ::testing::Values(
    TransferCase{"Read", {"-nummod", "5", "-r", "m5.bin"}, 1, sModule9 + "Handle is start\n"},
    TransferCase{"Write", {"-nummod", "5", "-w", "w.bin"}, 2, "Cfg size = 241\n" + sModule9}),
    [](const auto& info) { return info.param.sName; });
// clang-format on

// Message 9 from a module during a listing is taken as the end of a write:
// status 0 at once.
TEST(Dispatch, ReadyDuringAListingEndsWithStatus0)
{
    // The module itself never answers: only message 9 ends the listing.
    SimProcess sim({"--module", "num=5,silent", "--send-after", "1:00000500090000"});
    ASSERT_TRUE(sim.started());
    TempDir dir;
    TarvexRun run(sim, {"-l"}, dir.path());
    const RunResult& r = run.finish(nRunLimit);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(tarvex_start_text(sim.port()) + sOk, r.out);
    EXPECT_EQ("", r.err);
    ASSERT_TRUE(sim.stop());
    EXPECT_EQ(sim_log({{pkt(hex_list_request())}}), sim.log());
}

// During a read it is ignored: ending with status 0 would report a backup
// that was never stored. The read goes on and stores the image.
TEST(Dispatch, ReadyDuringAReadIsIgnored)
{
    SimProcess sim({"--module", "num=5,block=100", "--send-after", "1:00000500090000"});
    ASSERT_TRUE(sim.started());
    TempDir dir;
    TarvexRun run(sim, {"-nummod", "5", "-r", "m5.bin"}, dir.path());
    const RunResult& r = run.finish(nRunLimit);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(tarvex_start_text(sim.port(), "m5.bin") + sOk + "Handle is start\n", r.out);
    EXPECT_EQ("", r.err);
    ASSERT_TRUE(sim.stop());
    EXPECT_EQ(sim_log({read_requests({0, 100, 200, 241})}), sim.log());
    EXPECT_EQ(make_image(241, Image_LengthIsSize, 5), read_file(dir.file("m5.bin")));
}

// --- read ------------------------------------------------------------------

struct ReadCase : NamedCase {
    std::string sModule;
    std::vector<uint32_t> offsets; // requested, in order
    uint32_t nSize;                // of module 5's image
    bool fExisting;                // the file exists before, with mode 0640
};

class ReadStores : public ::testing::TestWithParam<ReadCase>
{
};

TEST_P(ReadStores, ExactlyTheImage)
{
    const ReadCase& c = GetParam();
    TempDir dir;
    const std::string path = dir.file("m5.bin");
    if (c.fExisting) {
        write_file(path, Bytes(500, 'x'));
        ASSERT_EQ(0, chmod(path.c_str(), 0640));
    }
    SimProcess sim({"--module", c.sModule});
    ASSERT_TRUE(sim.started());
    TarvexRun run(sim, {"-nummod", "5", "-r", "m5.bin"}, dir.path());
    const RunResult& r = run.finish(nRunLimit);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(tarvex_start_text(sim.port(), "m5.bin") + sOk + "Handle is start\n", r.out);
    EXPECT_EQ("", r.err);
    ASSERT_TRUE(sim.stop());
    EXPECT_EQ(sim_log({read_requests(c.offsets)}), sim.log());
    EXPECT_EQ(make_image(c.nSize, Image_LengthIsSize, 5), read_file(path));
    EXPECT_EQ(c.fExisting ? 0640 : 0666 & ~current_umask(), file_mode(path));
    // Stored through a temporary file that is gone once renamed.
    EXPECT_EQ(std::vector<std::string>{"m5.bin"}, dir_names(dir.path()));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Read, ReadStores, ::testing::Values(
    ReadCase{"BlocksOf100", "num=5,block=100", {0, 100, 200, 241}, 241, false},
    // 70 bytes past the image's size are gathered and not stored.
    ReadCase{"MoreBytesThanItsSize", "num=5,block=100,extra=70", {0, 100, 200, 300, 311}, 241, false},
    ReadCase{"EndBlockOffsetNotCompared", "num=5,block=100,end-offset=7", {0, 100, 200, 241}, 241, false},
    ReadCase{"ReplacesAnExistingFileKeepingItsMode", "num=5,block=100", {0, 100, 200, 241}, 241, true},
    ReadCase{"LargestImage", "num=5,size=381920", block_offsets(381920, 185), 381920, false}),
    [](const auto& info) { return info.param.sName; });
// clang-format on

// Images that cannot be whole: the read fails, the file already there stays
// as it was, and tarvex ends 10 s after the last reply.
struct HostileCase : NamedCase {
    std::string sModule;
    std::vector<uint32_t> offsets;
    std::string sTail; // output between BINARYMODE_OK and the final error
};

class ReadOfHostileImage : public ::testing::TestWithParam<HostileCase>
{
};

TEST_P(ReadOfHostileImage, FailsLeavingTheFile)
{
    const HostileCase& c = GetParam();
    TempDir dir;
    const Bytes sentinel(100, 'S');
    write_file(dir.file("m5.bin"), sentinel);
    SimProcess sim({"--module", c.sModule});
    ASSERT_TRUE(sim.started());
    TarvexRun run(sim, {"-nummod", "5", "-r", "m5.bin"}, dir.path());
    ASSERT_TRUE(run.markLog(pkt(hex_read_request(5, c.offsets.back())), nRunLimit));
    const RunResult& r = run.finish(nRunLimit);
    EXPECT_EQ(255, r.status);
    EXPECT_EQ(tarvex_start_text(sim.port(), "m5.bin") + sOk + c.sTail +
                  "Error read config from module 5\n",
              r.out);
    EXPECT_EQ("", r.err);
    EXPECT_GE(run.secondsAfterMark(), tarvex_seconds(9));
    EXPECT_LE(run.secondsAfterMark(), tarvex_seconds(10) + 10);
    ASSERT_TRUE(sim.stop());
    EXPECT_EQ(sim_log({read_requests(c.offsets)}), sim.log());
    EXPECT_EQ(sentinel, read_file(dir.file("m5.bin")));
    EXPECT_EQ(std::vector<std::string>{"m5.bin"}, dir_names(dir.path()));
}

std::vector<uint32_t> past_buffer_offsets()
{
    // 381920 image bytes and 185 more: the block at 381840 runs past the
    // 381920-byte buffer.
    std::vector<uint32_t> offsets = block_offsets(381920, 185);
    offsets.pop_back();
    return offsets;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Read, ReadOfHostileImage, ::testing::Values(
    HostileCase{"EndsBeforeTheHeader", "num=5,block=100,early-end=30", {0, 30}, "Handle is start\nError control sum\n"},
    HostileCase{"EndsBeforeItsSize", "num=5,block=100,early-end=150", {0, 100, 150}, "Handle is start\nError control sum\n"},
    HostileCase{"RunsPastTheBuffer", "num=5,size=381920,extra=185", past_buffer_offsets(), "Error read config\n"}),
    [](const auto& info) { return info.param.sName; });
// clang-format on

// An existing file the caller may not write is not replaced: the kernel's
// own rule decides, as it would for an open that writes the file. A user
// cannot replace a read-only file of their own; root can.
struct ReadOnlyCase : NamedCase {
    bool fUnprivileged; // run as "nobody" where the suite runs as root
};

class ReadOnlyTarget : public ::testing::TestWithParam<ReadOnlyCase>
{
};

ino_t inode_of(const std::string& path)
{
    struct stat st = {};
    EXPECT_EQ(0, stat(path.c_str(), &st)) << path;
    return st.st_ino;
}

TEST_P(ReadOnlyTarget, RefusedUnlessTheCallerMayWriteIt)
{
    const ReadOnlyCase& c = GetParam();
    std::unique_ptr<RunAs> user;
    if (geteuid() == 0 && c.fUnprivileged) {
        passwd* nobody = getpwnam("nobody");
        if (nobody == nullptr)
            GTEST_SKIP() << "no user nobody to run tarvex as";
        user.reset(new RunAs{nobody->pw_uid, nobody->pw_gid});
    } else if (geteuid() != 0 && !c.fUnprivileged) {
        GTEST_SKIP() << "needs root";
    }
    TempDir dir;
    const std::string path = dir.file("m5.bin");
    const Bytes sentinel(100, 'S');
    write_file(path, sentinel);
    if (user) {
        // The directory and the file are the user's: a new file could be
        // renamed over it, which is what must not happen.
        ASSERT_EQ(0, chown(dir.path().c_str(), user->uid, user->gid));
        ASSERT_EQ(0, chown(path.c_str(), user->uid, user->gid));
    }
    ASSERT_EQ(0, chmod(path.c_str(), 0444));
    ino_t nInode = inode_of(path);
    SimProcess sim({"--module", "num=5,block=100"});
    ASSERT_TRUE(sim.started());
    TarvexRun run(sim, {"-nummod", "5", "-r", "m5.bin"}, dir.path(), user.get());
    const RunResult& r = run.finish(nRunLimit);
    EXPECT_EQ("", r.err);
    ASSERT_TRUE(sim.stop());
    EXPECT_EQ(sim_log({read_requests({0, 100, 200, 241})}), sim.log());
    const std::string sRead = tarvex_start_text(sim.port(), "m5.bin") + sOk + "Handle is start\n";
    if (c.fUnprivileged) {
        EXPECT_EQ(255, r.status);
        EXPECT_EQ(sRead + "Can't write config file m5.bin: Permission denied\n", r.out);
        EXPECT_EQ(sentinel, read_file(path));
        EXPECT_EQ(nInode, inode_of(path));
    } else {
        EXPECT_EQ(0, r.status);
        EXPECT_EQ(sRead, r.out);
        EXPECT_EQ(make_image(241, Image_LengthIsSize, 5), read_file(path));
    }
    EXPECT_EQ(0444u, file_mode(path));
    EXPECT_EQ(std::vector<std::string>{"m5.bin"}, dir_names(dir.path()));
}

INSTANTIATE_TEST_SUITE_P(Read, ReadOnlyTarget,
                         ::testing::Values(ReadOnlyCase{{"UserIsRefused"}, true},
                                           ReadOnlyCase{{"RootReplacesIt"}, false}),
                         [](const auto& info) { return info.param.sName; });

// SIGTERM while the image is being stored: the file already there stays as
// it was and the temporary file goes. The moment is made certain with a
// lease on the file, which holds tarvex's look at whether it may write the
// file (after the temporary file is complete, before the rename) until the
// lease is given up.
TEST(ReadTerminated, WhileStoringLeavesNoTemporaryFile)
{
    TempDir dir;
    const std::string path = dir.file("m5.bin");
    const Bytes sentinel(100, 'S');
    write_file(path, sentinel);
    int leased = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(leased, 0);
    // The note that the lease is being broken comes as SIGIO, which would
    // end this process.
    struct sigaction ignore = {};
    struct sigaction previous = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGIO, &ignore, &previous);
    if (fcntl(leased, F_SETLEASE, F_RDLCK) != 0) {
        int err = errno;
        close(leased);
        sigaction(SIGIO, &previous, nullptr);
        GTEST_SKIP() << "no lease on " << path << ": " << std::strerror(err);
    }
    SimProcess sim({"--module", "num=5,block=100"});
    ASSERT_TRUE(sim.started());
    TarvexRun run(sim, {"-nummod", "5", "-r", "m5.bin"}, dir.path());
    // Being broken: tarvex waits in its open of the file.
    double nDeadline = now_seconds() + nRunLimit;
    while (fcntl(leased, F_GETLEASE) == F_RDLCK && now_seconds() < nDeadline &&
           run.process().running())
        run.process().waitForOutput("never printed", 0.01);
    ASSERT_EQ(F_UNLCK, fcntl(leased, F_GETLEASE)) << run.process().out();
    std::vector<std::string> names = dir_names(dir.path());
    ASSERT_EQ(2u, names.size()) << ::testing::PrintToString(names);
    EXPECT_EQ(0u, names[0].rfind(".m5.bin.", 0)) << names[0]; // the temporary file
    EXPECT_TRUE(run.process().kill(SIGTERM));
    const RunResult& r = run.finish(nRunLimit);
    close(leased);
    sigaction(SIGIO, &previous, nullptr);
    EXPECT_EQ(15, r.status);
    EXPECT_EQ(tarvex_start_text(sim.port(), "m5.bin") + sOk +
                  "Handle is start\nTerminating process...\n",
              r.out);
    EXPECT_EQ(std::vector<std::string>{"m5.bin"}, dir_names(dir.path()));
    EXPECT_EQ(sentinel, read_file(path));
}

// --- write -----------------------------------------------------------------

struct WriteCase : NamedCase {
    Bytes file;
    std::string sTail;            // output after BINARYMODE_OK
    std::vector<uint32_t> blocks; // offset and length of each message 7, in pairs
    uint32_t nEnd;                // offset of message 8
    uint32_t nStored;             // bytes of the file the module ends up with
};

class WriteSends : public ::testing::TestWithParam<WriteCase>
{
};

TEST_P(WriteSends, TheBlocksTheModuleStores)
{
    const WriteCase& c = GetParam();
    TempDir dir;
    write_file(dir.file("w.bin"), c.file);
    SimProcess sim({"--module", "num=5"});
    ASSERT_TRUE(sim.started());
    TarvexRun run(sim, {"-nummod", "5", "-w", "w.bin"}, dir.path());
    const RunResult& r = run.finish(nRunLimit);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(tarvex_start_text(sim.port(), "vkd_conf.bin", "w.bin") + sOk + c.sTail, r.out);
    EXPECT_EQ("", r.err);
    ASSERT_TRUE(sim.stop());
    std::vector<std::string> packets = {pkt(hex_write_start(5))};
    for (size_t i = 0; i + 1 < c.blocks.size(); i += 2)
        packets.push_back(pkt(hex_write_block(5, c.file, c.blocks[i], c.blocks[i + 1])));
    packets.push_back(pkt(hex_write_end(5, c.nEnd)));
    EXPECT_EQ(sim_log({packets}), sim.log());
    ASSERT_TRUE(file_exists(sim.savedPath(5)));
    EXPECT_EQ(Bytes(c.file.begin(), c.file.begin() + c.nStored), read_file(sim.savedPath(5)));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Write, WriteSends, ::testing::Values(
    WriteCase{"Image241", make_image(241, Image_LengthIsSize, 9), "Cfg size = 241\n", {0, 150, 150, 91}, 241, 241},
    WriteCase{"Image300", make_image(300, Image_LengthIsSize, 9), "Cfg size = 300\n", {0, 150, 150, 150}, 300, 300},
    // Only the header's size leaves; the rest of the file is reported.
    WriteCase{"File400WithSize241", make_image(241, 400, 9),
              "Cfg size = 241\nFile biggest realconfigs\nFile biggest realconfigs\n", {0, 150, 150, 91}, 241, 241}),
    [](const auto& info) { return info.param.sName; });
// clang-format on

// A file that is not a whole valid image never reaches the module: tarvex
// says which file and why, and sends nothing, not even the start message.
struct RefusedFileCase : NamedCase {
    Bytes file; // none: the file does not exist
    bool fExists;
    std::string sLine;
};

class WriteRefuses : public ::testing::TestWithParam<RefusedFileCase>
{
};

TEST_P(WriteRefuses, SendsNothing)
{
    const RefusedFileCase& c = GetParam();
    TempDir dir;
    if (c.fExists)
        write_file(dir.file("w.bin"), c.file);
    SimProcess sim({"--module", "num=5"});
    ASSERT_TRUE(sim.started());
    TarvexRun run(sim, {"-nummod", "5", "-w", "w.bin"}, dir.path());
    const RunResult& r = run.finish(nRunLimit);
    EXPECT_EQ(255, r.status);
    EXPECT_EQ(tarvex_start_text(sim.port(), "vkd_conf.bin", "w.bin") + sOk + c.sLine, r.out);
    EXPECT_EQ("", r.err);
    ASSERT_TRUE(sim.stop());
    EXPECT_EQ(sim_log({{}}), sim.log());
    EXPECT_FALSE(file_exists(sim.savedPath(5)));
}

Bytes text_bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

Bytes random_bytes(size_t n)
{
    Bytes bytes(n);
    uint32_t x = 2463534242u;
    for (uint8_t& b : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<uint8_t>(x);
    }
    return bytes;
}

Bytes with_sum_broken(Bytes image)
{
    image[39] ^= 1;
    return image;
}

const std::string sInvalid = "File w.bin is not a valid configuration image: ";

// clang-format off
INSTANTIATE_TEST_SUITE_P(Write, WriteRefuses, ::testing::Values(
    RefusedFileCase{{"Missing"}, {}, false, "Can't open config file w.bin: No such file or directory\n"},
    RefusedFileCase{{"Empty"}, {}, true, sInvalid + "it holds 0 bytes, fewer than an image header's 41\n"},
    RefusedFileCase{{"Size32In32Bytes"}, make_image(32), true, sInvalid + "it holds 32 bytes, fewer than an image header's 41\n"},
    RefusedFileCase{{"RandomBytes"}, random_bytes(5000), true, sInvalid + "format version 199, not 12\n"},
    RefusedFileCase{{"TextFile"}, text_bytes("root:x:0:0:root:/root:/bin/bash\ndaemon:x:1:1::/usr/sbin:/usr/sbin/nologin\n"), true,
                    sInvalid + "format version 58, not 12\n"},
    RefusedFileCase{{"ShorterThanItsSize"}, make_image(1000, 700, 9), true, sInvalid + "it holds 700 bytes, fewer than its size field's 1000\n"},
    RefusedFileCase{{"ControlSum"}, with_sum_broken(make_image(241, Image_LengthIsSize, 9)), true,
                    sInvalid + "its control sum does not match\n"}),
    [](const auto& info) { return info.param.sName; });
// clang-format on

} // namespace
