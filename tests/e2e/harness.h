// Harness of the end-to-end tests: runs kelmosim and tarvex as real
// processes on real sockets, captures what they print, and makes test
// images. Every wait polls with a deadline; everything a test starts or
// creates is stopped and removed when its owner goes, also when the test
// fails.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

// Paths of the programs under test in the build tree.
const char* kelmosim_path();
const char* tarvex_path();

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
    // Starts argv[0] (a path) with the arguments, in `workDir` when given.
    explicit ProcessHandle(const std::vector<std::string>& argv,
                           const std::string& workDir = std::string());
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
    // Stops the simulator if it still runs and removes the directory.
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
    ProcessHandle& process() { return *m_process; }

  private:
    TempDir m_dir;
    std::unique_ptr<ProcessHandle> m_process;
    int m_nPort = 0;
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

// Whole files. read_file gives an empty vector for a missing file; use
// file_exists to tell the two apart. write_file fails the test when it cannot.
bool file_exists(const std::string& path);
std::vector<uint8_t> read_file(const std::string& path);
std::string read_text(const std::string& path);
void write_file(const std::string& path, const std::vector<uint8_t>& bytes);
