// Harness of the end-to-end tests: runs kelmosim and tarvex as real
// processes on real sockets, captures what they print, and makes test
// images. Every wait polls with a deadline; everything a test starts or
// creates is stopped and removed when its owner goes, also when the test
// fails.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

// Paths of the programs under test in the build tree. tarvex_path() names
// the tarvex the tests run: a build of it for the tests (tarvex_scaled, never
// installed) whose tick and pauses run Tarvex_TimeDivisor times faster, so
// that what waits on its timers takes that much less time; while a
// RealTimers object lives, tarvex itself, on real seconds.
const char* kelmosim_path();
const char* tarvex_path();

// How many times faster than real time the timers of tarvex_scaled run.
extern const int Tarvex_TimeDivisor;

// `seconds` of tarvex's timers (the listing's 5 s of quiet, the 10 s of
// silence that end a transfer, the 5 s between connection attempts) as the
// tarvex that tarvex_path() names now takes them.
double tarvex_seconds(double seconds);

// For the tests that are about when tarvex does something, on the clock an
// operator sees: while the object lives the harness runs tarvex itself.
class RealTimers
{
  public:
    RealTimers();
    ~RealTimers();
    RealTimers(const RealTimers&) = delete;
    RealTimers& operator=(const RealTimers&) = delete;
};

// True when the environment variable TARVEX_WRAPPER names a command (such as
// "valgrind --tool=memcheck -q") that every tarvex started by the harness
// runs under; its words go before tarvex's own argv.
bool tarvex_wrapped();

// `argv` as the harness starts it: when argv[0] is tarvex, behind the words
// of TARVEX_WRAPPER.
std::vector<std::string> wrapped_argv(const std::vector<std::string>& argv);

// Seconds on a clock that only moves forward.
double now_seconds();

// The user a program is started as, in place of the test's own (which must
// be root to give it).
struct RunAs {
    uid_t uid;
    gid_t gid;
};

// How a program ended.
struct RunResult {
    int status = -1;       // exit status, or 128 + signal
    bool signaled = false; // ended by a signal
    std::string out;       // standard output, whole
    std::string err;       // standard error, whole
    double seconds = 0;    // from start to end
};

// A private directory under the build tree, removed with everything in it
// when the object goes.
class TempDir
{
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return m_path; }
    // path() + "/" + name
    std::string file(const std::string& name) const { return m_path + "/" + name; }

  private:
    std::string m_path;
};

// A program running in the background, stdin from /dev/null, stdout and
// stderr captured through pipes (gathered while the test waits on it).
class ProcessHandle
{
  public:
    // Starts argv[0] (a path) with the arguments, in `workDir` when given,
    // as `user` when given (with no supplementary groups).
    explicit ProcessHandle(const std::vector<std::string>& argv,
                           const std::string& workDir = std::string(), const RunAs* user = nullptr);
    // Kills the program with SIGKILL if it still runs, and reaps it.
    ~ProcessHandle();
    ProcessHandle(const ProcessHandle&) = delete;
    ProcessHandle& operator=(const ProcessHandle&) = delete;

    // False when the program could not be started (reason in result().err).
    bool started() const { return m_pid > 0 || m_fReaped; }
    pid_t pid() const { return m_pid; }
    bool running();
    // Sends `sig`; false when the program has already ended.
    bool kill(int sig);
    // Waits up to `timeoutSeconds` for the end; true when it has ended.
    bool wait(double timeoutSeconds);
    // Waits up to `timeoutSeconds` for `text` on standard output; true when
    // it has appeared.
    bool waitForOutput(const std::string& text, double timeoutSeconds);
    // Output captured so far.
    const std::string& out();
    const std::string& err();
    // How it ended; complete once wait() has returned true.
    const RunResult& result() const { return m_result; }

  private:
    // Takes what the pipes hold, waiting at most `seconds` for some.
    void gather(double seconds);
    bool reap();

    pid_t m_pid = -1;
    bool m_fReaped = false;
    int m_outFd = -1;
    int m_errFd = -1;
    double m_nStart = 0;
    RunResult m_result;
};

// Runs a program to its end and returns how it ended. One that has not ended
// after `timeoutSeconds` is killed (SIGKILL) and the test fails.
RunResult run_program(const std::vector<std::string>& argv, double timeoutSeconds,
                      const std::string& workDir = std::string());

// A port of 127.0.0.1 held by a socket that is bound to it and does not
// listen: a connection to it is refused, and no other program can take it
// while the object lives. Shared (SO_REUSEPORT) with a kelmosim started
// with --share-port.
class PortHold
{
  public:
    // Holds `port`, or a free port when 0; check held().
    explicit PortHold(int port = 0);
    ~PortHold();
    PortHold(const PortHold&) = delete;
    PortHold& operator=(const PortHold&) = delete;

    bool held() const { return m_nPort > 0; }
    int port() const { return m_nPort; }

  private:
    int m_fd = -1;
    int m_nPort = 0;
};

// A kelmosim on a free port of 127.0.0.1, with its log, its port file and a
// directory for saved images in a private directory. Started by the
// constructor; check started().
class SimProcess
{
  public:
    // `args`: the options besides --port, --port-file, --log, --save-dir and
    // --time-limit (which the harness gives; a later --time-limit in `args`
    // wins).
    explicit SimProcess(const std::vector<std::string>& args = {});
    // Stops the simulator if it still runs, fails the test if it ended with
    // another status than 0, and removes the directory.
    ~SimProcess();
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    // True once it listens and its port is known.
    bool started() const { return m_nPort > 0; }
    int port() const { return m_nPort; }
    const std::string& dir() const { return m_dir.path(); }
    // The log file, whole.
    std::string log() const;
    // Waits up to `timeoutSeconds` for `text` to appear in the log.
    bool waitForLog(const std::string& text, double timeoutSeconds) const;
    // Where an image written into module `num` is saved.
    std::string savedPath(int num) const;
    // SIGTERM, then waits for the end; true when it ended with status 0.
    bool stop(double timeoutSeconds = 10);
    // Holds the port from now until this object goes, so that it refuses
    // connections once the simulator has ended; false when it cannot.
    bool holdPort();
    ProcessHandle& process() { return *m_process; }

  private:
    TempDir m_dir;
    std::unique_ptr<ProcessHandle> m_process;
    int m_nPort = 0;
    std::unique_ptr<PortHold> m_hold;
};

// A bare TCP client, for talking to kelmosim byte by byte.
class RawClient
{
  public:
    // Connects to 127.0.0.1:port; check connected().
    explicit RawClient(int port);
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return m_fd >= 0; }
    bool send(const std::string& bytes);
    bool send(const std::vector<uint8_t>& bytes);
    // Sends the 2-byte little-endian length and the payload.
    bool sendPacket(const std::vector<uint8_t>& payload);
    // Receives exactly `n` bytes; false (with what came in `bytes`) when the
    // connection ends or `timeoutSeconds` pass first.
    bool receive(size_t n, std::vector<uint8_t>& bytes, double timeoutSeconds);
    // Receives one packet's payload.
    bool receivePacket(std::vector<uint8_t>& payload, double timeoutSeconds);
    // Waits for the peer to close; false when data arrives or time runs out.
    bool waitClosed(double timeoutSeconds);

  private:
    int m_fd = -1;
};

// A test image: its header's size field is `size`; its file holds `length`
// bytes (default: `size`). With a size of 41 to 524288 it is the valid image
// (version 12, one table, zero time stamp, control sum over `size` bytes)
// that a simulated module number `seed` serves for "size=<size>", cut at
// `length` or followed by the filler bytes that module serves for "extra".
// Smaller sizes give zero bytes with only the size field set.
const uint32_t Image_LengthIsSize = 0xFFFFFFFFu;
std::vector<uint8_t> make_image(uint32_t size, uint32_t length = Image_LengthIsSize,
                                uint8_t seed = 1);

// Whole files. read_file gives an empty vector for a file that is missing
// or cannot be read to its end (such as a file under /proc of a process that
// ends meanwhile); use file_exists to tell a missing file from an empty one.
// write_file fails the test when it cannot.
bool file_exists(const std::string& path);
std::vector<uint8_t> read_file(const std::string& path);
std::string read_text(const std::string& path);
void write_file(const std::string& path, const std::vector<uint8_t>& bytes);
// Names of the entries of directory `dir`, sorted.
std::vector<std::string> dir_names(const std::string& dir);

// --- Runs of tarvex against the simulator --------------------------------

// argv of tarvex connecting to 127.0.0.1:port, `args` after.
std::vector<std::string> tarvex_argv(int port, const std::vector<std::string>& args = {});
// What tarvex prints from its start to a standing connection: the settings
// summary (the password as `nPasswordStars` stars; 7 for the default) and
// the connection lines.
std::string tarvex_start_text(int port, const std::string& readFile = "vkd_conf.bin",
                              const std::string& writeFile = "vkd_conf.bin",
                              size_t nPasswordStars = 7);
// The connection lines alone, as printed again after a reconnection.
extern const char Tarvex_ConnectedText[];

// The payloads of tarvex's messages, in hex as the simulator logs them.
std::string hex_list_request();
std::string hex_read_request(int module, uint32_t offset);
std::string hex_write_start(int module);
// Message 7 with the `length` bytes of `file` from `offset`.
std::string hex_write_block(int module, const std::vector<uint8_t>& file, uint32_t offset,
                            uint32_t length);
std::string hex_write_end(int module, uint32_t offset);

// A whole simulator log: for each connection, in order, "open", the switch
// line with `password`, its items ("pkt HEX", "error WHAT"), "close".
std::string sim_log(const std::vector<std::vector<std::string>>& connections,
                    const std::string& password = "537264");
// "pkt " + hex: one logged packet.
std::string pkt(const std::string& hex);

// A tarvex run that the test ends or lets end: started by the constructor,
// with the moment a given text appeared in the simulator's log.
class TarvexRun
{
  public:
    TarvexRun(const SimProcess& sim, const std::vector<std::string>& args,
              const std::string& workDir = std::string(), const RunAs* user = nullptr);
    ProcessHandle& process() { return m_process; }
    // Waits up to `timeoutSeconds` for `text` in the simulator's log and
    // notes when it came; false when it did not.
    bool markLog(const std::string& text, double timeoutSeconds);
    // Waits up to `timeoutSeconds` for the end; kills tarvex and fails the
    // test when it has not ended by then.
    const RunResult& finish(double timeoutSeconds);
    // Seconds from the last markLog() to the end (after finish()).
    double secondsAfterMark() const;

  private:
    const SimProcess& m_sim;
    ProcessHandle m_process;
    double m_nMark = 0;
    double m_nEnd = 0;
};

// Sets an environment variable for the life of the object (each test case
// runs in a process of its own, so nothing leaks into another case); a
// program the test starts meanwhile inherits it.
class ScopedEnv
{
  public:
    ScopedEnv(const char* name, const std::string& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    const char* m_name;
};

// --- Programs on a terminal -------------------------------------------------

// How a program run on a pseudo-terminal ended.
struct TerminalRun {
    int status = -1;    // exit status, or 128 + signal
    std::string out;    // standard output (a pipe), whole
    std::string screen; // everything written to the terminal
};

// Runs a program with its standard error on a pseudo-terminal and its
// standard output on a pipe, as an operator's terminal has it with the
// output redirected; with `fTerminalInput` its standard input is the
// terminal too (else /dev/null). When `sAnswer` is not empty it is typed,
// with a newline, once `sPrompt` has appeared on the screen. A program that
// has not ended after `timeoutSeconds` is killed and the test fails.
TerminalRun run_on_terminal(const std::vector<std::string>& argv, double timeoutSeconds,
                            bool fTerminalInput = false, const std::string& sPrompt = "",
                            const std::string& sAnswer = "",
                            const std::string& workDir = std::string());

// An answer typed on the terminal once its prompt has appeared (after the
// prompt of the answer before it): `meanwhile` runs first, while the
// program waits at the prompt.
struct TerminalAnswer {
    std::string sPrompt;
    std::string sAnswer;
    std::function<void()> meanwhile;
};

// run_on_terminal with the terminal as standard input, typing `answers`
// in order.
TerminalRun run_on_terminal_answering(const std::vector<std::string>& argv, double timeoutSeconds,
                                      const std::vector<TerminalAnswer>& answers);

// How run_on_terminal_as sets the terminal up.
struct TerminalSetup {
    bool fOutputToo = false;      // standard output on the terminal too (else a pipe)
    std::vector<std::string> env; // over the test's environment: "NAME=VALUE" set, "NAME" removed
    unsigned short nColumns = 0;  // the terminal's size; 0: as the system makes it
    unsigned short nRows = 0;
};

// run_on_terminal with the terminal and the environment of `setup` (no
// terminal input).
TerminalRun run_on_terminal_as(const std::vector<std::string>& argv, double timeoutSeconds,
                               const TerminalSetup& setup);
