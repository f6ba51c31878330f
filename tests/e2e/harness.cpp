/*
 * Starts the programs under test, feeds them input and collects their output for end-to-end tests.
 * ProcessHandle forks a child with piped output, and its wait, running and kill calls reap the
 * child and drain the pipes as they go. SimProcess runs the simulator in a temporary directory and
 * learns its port from a file; TarvexRun then starts the client against that port and times it
 * against a mark. Raw loopback sockets, pseudo-terminal runs and builders for images, requests and
 * expected logs complete the toolkit. Waits are polling loops against steady-clock deadlines, and
 * most setup failures are reported through ADD_FAILURE.
 */
#include "harness.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cfg.h"
#include "exchange.h"
#include "module.h"

// Reads the steady clock, so deadlines and measured durations survive a change of the system time.
// The value has no calendar meaning; use differences between two calls.
double now_seconds()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

namespace {

// Slice of the polling waits: how late a wait may notice what it waits for.
const double nPollSlice = 0.01;
// How long the simulator gets to start and to stop.
const double nSimStartSeconds = 10;
// Time limit given to every simulator, so none outlives a stuck test long.
const char sSimTimeLimit[] = "120";

// Rounds up, so a wait of 0.0004 s becomes 1 ms. Rounding down would turn the last fraction before
// a deadline into a zero timeout and make the polling loops spin.
int poll_ms(double seconds)
{
    return seconds <= 0 ? 0 : static_cast<int>(std::ceil(seconds * 1000));
}

// "0.2" for 0.2, not the 17 digits a test message would show.
std::string seconds_text(double seconds)
{
    char sText[32];
    std::snprintf(sText, sizeof sText, "%g", seconds);
    return sText;
}

// Waits for `fd` to become readable; false once the deadline has passed.
bool wait_readable(int fd, double nDeadline)
{
    // A deadline already passed returns false without polling. Otherwise the result of poll is
    // ignored: after a timeout or a signal the caller reads again, gets EAGAIN, and its next call
    // here reports the expired deadline.
    double nLeft = nDeadline - now_seconds();
    if (nLeft <= 0)
        return false;
    pollfd pfd = {fd, POLLIN, 0};
    poll(&pfd, 1, poll_ms(nLeft));
    return true;
}

// Keeps pipe ends out of programs started later. A stray copy of a write end in another child
// would delay the end of file that readers wait for.
void set_cloexec(int fd) { fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC); }

// Appends what `fd` holds to `text`; closes it and sets it to -1 at its end
// or on an error. False after an error.
bool read_pipe(int& fd, std::string& text)
{
    // Loops until the descriptor has nothing more to give. On a non-blocking pipe that is EAGAIN,
    // which returns true and leaves fd open for a later call; on a regular file it is end of file,
    // which closes fd.
    char buffer[4096];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) {
            text.append(buffer, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        bool fError = n < 0 && errno != EAGAIN;
        if (n == 0 || fError) {
            close(fd);
            fd = -1;
        }
        return !fError;
    }
}

} // namespace

const char* kelmosim_path() { return KELMOSIM_PATH; }

const int Tarvex_TimeDivisor = TARVEX_TIME_DIVISOR;

namespace {

// Live RealTimers objects.
int nRealTimers = 0;

} // namespace

// The choice is made at the moment of the call. A RealTimers object must therefore exist before
// the command line is built, and still exist when tarvex_seconds works out the expected time, or
// program and expectation disagree.
const char* tarvex_path() { return nRealTimers > 0 ? TARVEX_PATH : TARVEX_SCALED_PATH; }

// Converts a nominal duration to the one the currently chosen program should show. With a divisor
// of 10, for example, 5 s becomes 0.5 s, while a live RealTimers leaves it at 5 s.
double tarvex_seconds(double seconds)
{
    return nRealTimers > 0 ? seconds : seconds / Tarvex_TimeDivisor;
}

// Counting instead of setting a flag lets these objects nest: the inner one's end does not switch
// back to scaled timers while the outer one is alive.
RealTimers::RealTimers() { ++nRealTimers; }

RealTimers::~RealTimers() { --nRealTimers; }

namespace {

// The words of TARVEX_WRAPPER; none when it is unset or blank.
std::vector<std::string> wrapper_words()
{
    std::vector<std::string> words;
    const char* text = std::getenv("TARVEX_WRAPPER");
    // Splits on whitespace alone, so quotes have no effect and a wrapper argument cannot contain a
    // space.
    std::istringstream in(text == nullptr ? "" : text);
    for (std::string word; in >> word;)
        words.push_back(word);
    return words;
}

} // namespace

bool tarvex_wrapped() { return !wrapper_words().empty(); }

// Puts the wrapper words in front when the program is one of the two tarvex builds; other
// programs, such as the simulator, run bare. With TARVEX_WRAPPER set to "/opt/w -q", the result is
// /opt/w, -q, the tarvex path, then its arguments. execv does no PATH search, so the wrapper's
// first word must be a usable path.
std::vector<std::string> wrapped_argv(const std::vector<std::string>& givenArgv)
{
    std::vector<std::string> argv = givenArgv;
    if (!argv.empty() && (argv[0] == TARVEX_PATH || argv[0] == TARVEX_SCALED_PATH)) {
        std::vector<std::string> wrapper = wrapper_words();
        argv.insert(argv.begin(), wrapper.begin(), wrapper.end());
    }
    return argv;
}

TempDir::TempDir()
{
    std::error_code ec;
    std::filesystem::create_directories(E2E_TMP_DIR, ec);
    std::string pattern = std::string(E2E_TMP_DIR) + "/run-XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable, null-terminated copy of
    // the pattern.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr) {
        ADD_FAILURE() << "cannot create a directory under " << E2E_TMP_DIR << ": "
                      << std::strerror(errno);
        return;
    }
    m_path = name.data();
}

TempDir::~TempDir()
{
    // An empty path marks a directory that was never created, and there is nothing to remove.
    // Errors during removal are dropped, since a destructor should not throw.
    if (m_path.empty())
        return;
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
}

// Starts the program with its input from /dev/null and both outputs on pipes, and returns once
// exec has succeeded or failed. Failures do not raise a test failure here; they leave a message in
// m_result.err for the caller to report.
ProcessHandle::ProcessHandle(const std::vector<std::string>& givenArgv, const std::string& workDir,
                             const RunAs* user)
{
    m_nStart = now_seconds();
    std::vector<std::string> argv = wrapped_argv(givenArgv);
    int outPipe[2];
    int errPipe[2];
    int execPipe[2]; // carries errno of a failed exec; closed by a good one
    if (argv.empty() || pipe(outPipe) != 0) {
        m_result.err = "cannot start: no program or no pipe";
        return;
    }
    if (pipe(errPipe) != 0 || pipe(execPipe) != 0) {
        m_result.err = "cannot start: no pipe";
        close(outPipe[0]);
        close(outPipe[1]);
        return;
    }
    for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1], execPipe[0], execPipe[1]})
        set_cloexec(fd);
    // Built before the fork because allocating memory in the child is not async-signal-safe. The
    // pointers refer to the strings in argv, which must stay unchanged until exec.
    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    pid_t pid = fork();
    if (pid == 0) {
        // Child: only async-signal-safe calls from here to exec.
        int nullFd = open("/dev/null", O_RDONLY);
        if (nullFd >= 0)
            dup2(nullFd, 0);
        // The copies made by dup2 do not inherit close-on-exec, so descriptors 1 and 2 stay open
        // in the new program while the original pipe ends vanish.
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        int nErr = 0;
        // The order matters: groups first, then the group id, and the user id last, because giving
        // up root also gives up the right to change groups.
        if (user != nullptr &&
            (setgroups(0, nullptr) != 0 || setgid(user->gid) != 0 || setuid(user->uid) != 0))
            nErr = errno;
        // Comes after the switch of user, so the directory is entered with that user's
        // permissions.
        if (nErr == 0 && !workDir.empty() && chdir(workDir.c_str()) != 0)
            nErr = errno;
        if (nErr == 0) {
            execv(args[0], args.data());
            nErr = errno;
        }
        // Reached when a setup step or exec failed. The parent takes a full int on this pipe as
        // proof that the program never ran.
        ssize_t n = write(execPipe[1], &nErr, sizeof nErr);
        (void)n;
        _exit(127);
    }
    // The parent must drop its write ends before reading. If it kept execPipe[1], the read below
    // would never see end of file after a good exec.
    close(outPipe[1]);
    close(errPipe[1]);
    close(execPipe[1]);
    if (pid < 0) {
        m_result.err = std::string("cannot fork: ") + std::strerror(errno);
        close(outPipe[0]);
        close(errPipe[0]);
        close(execPipe[0]);
        return;
    }
    m_pid = pid;
    m_outFd = outPipe[0];
    m_errFd = errPipe[0];
    // Draining must not block, because read_pipe reads until EAGAIN. The flag applies to the
    // parent's read ends, so the program still sees ordinary blocking pipes.
    fcntl(m_outFd, F_SETFL, fcntl(m_outFd, F_GETFL) | O_NONBLOCK);
    fcntl(m_errFd, F_SETFL, fcntl(m_errFd, F_GETFL) | O_NONBLOCK);
    int nErr = 0;
    ssize_t n;
    // Blocks until the child execs, which closes the pipe and gives 0 bytes, or until it sends its
    // errno.
    while ((n = read(execPipe[0], &nErr, sizeof nErr)) < 0 && errno == EINTR) {
    }
    close(execPipe[0]);
    if (n == static_cast<ssize_t>(sizeof nErr)) {
        // Reaps the failed child while m_pid is still valid, then resets the fields as if no
        // process had been started. The message is assigned after the wait so that it replaces
        // anything gathered meanwhile.
        wait(nSimStartSeconds);
        m_result.err = "cannot start " + argv[0] + ": " + std::strerror(nErr);
        m_pid = -1;
        m_fReaped = false;
    }
}

ProcessHandle::~ProcessHandle()
{
    // Kills and reaps a program that is still unreaped, so a test that returns early leaves
    // neither a running process nor a zombie.
    if (m_pid > 0 && !m_fReaped) {
        ::kill(m_pid, SIGKILL);
        int nStatus;
        while (waitpid(m_pid, &nStatus, 0) < 0 && errno == EINTR) {
        }
    }
    if (m_outFd >= 0)
        close(m_outFd);
    if (m_errFd >= 0)
        close(m_errFd);
}

// Checks without blocking whether the program has ended, and on the first success records its
// duration and status. Later calls return the remembered answer, as a second waitpid on the same
// pid could not succeed.
bool ProcessHandle::reap()
{
    if (m_fReaped || m_pid <= 0)
        return m_fReaped;
    int nStatus = 0;
    pid_t pid = waitpid(m_pid, &nStatus, WNOHANG);
    if (pid != m_pid)
        return false;
    m_fReaped = true;
    m_result.seconds = now_seconds() - m_nStart;
    if (WIFSIGNALED(nStatus)) {
        m_result.signaled = true;
        // Follows the shell's convention: a program ended by SIGKILL, signal 9, gets status 137.
        // The separate signaled flag tells this apart from a plain exit with 137.
        m_result.status = 128 + WTERMSIG(nStatus);
    } else {
        m_result.status = WEXITSTATUS(nStatus);
    }
    // What the program wrote before it ended is in the pipes already; a
    // child of its own may still hold them, so take only what is there.
    gather(0);
    return true;
}

void ProcessHandle::gather(double seconds)
{
    // poll ignores negative descriptors. Once both pipes are closed this call simply sleeps for
    // the given time, which keeps the loops of wait and waitForOutput from spinning.
    pollfd fds[2] = {{m_outFd, POLLIN, 0}, {m_errFd, POLLIN, 0}};
    int n = poll(fds, 2, poll_ms(seconds));
    if (n <= 0)
        return;
    // Any event counts, not just POLLIN: a hang-up must also lead to a read, since that read finds
    // the end of file and closes the descriptor.
    if (m_outFd >= 0 && fds[0].revents != 0)
        read_pipe(m_outFd, m_result.out);
    if (m_errFd >= 0 && fds[1].revents != 0)
        read_pipe(m_errFd, m_result.err);
}

bool ProcessHandle::running() { return m_pid > 0 && !reap(); }

bool ProcessHandle::kill(int sig)
{
    // Reaping first ensures that no signal goes to a pid that has been given back to the system
    // and might belong to another process.
    if (!running())
        return false;
    return ::kill(m_pid, sig) == 0;
}

// Returns true once the program has ended and false on timeout or when none was started. It never
// kills; that is left to the caller. Gathering output between checks matters, because a program
// blocked on a full pipe would never end.
bool ProcessHandle::wait(double timeoutSeconds)
{
    double nDeadline = now_seconds() + timeoutSeconds;
    for (;;) {
        if (m_pid <= 0 || reap())
            return m_pid > 0;
        double nLeft = nDeadline - now_seconds();
        if (nLeft <= 0)
            return false;
        gather(std::min(nLeft, nPollSlice));
    }
}

bool ProcessHandle::waitForOutput(const std::string& text, double timeoutSeconds)
{
    double nDeadline = now_seconds() + timeoutSeconds;
    for (;;) {
        // Searches all output so far, including text that came before the call. The search
        // precedes the deadline check, so text gathered in the last slice still counts.
        if (m_result.out.find(text) != std::string::npos)
            return true;
        double nLeft = nDeadline - now_seconds();
        if (nLeft <= 0)
            return false;
        // Gives up early only when the pipe is closed and the program is gone, since no more
        // output can come then.
        if (m_outFd < 0 && !running())
            return false;
        gather(std::min(nLeft, nPollSlice));
    }
}

const std::string& ProcessHandle::out()
{
    if (m_outFd >= 0)
        read_pipe(m_outFd, m_result.out);
    return m_result.out;
}

const std::string& ProcessHandle::err()
{
    if (m_errFd >= 0)
        read_pipe(m_errFd, m_result.err);
    return m_result.err;
}

// Runs a program to its end and returns its result. On a timeout it records a test failure, kills
// the program and still returns what was gathered, with status 137 if the kill ended it.
RunResult run_program(const std::vector<std::string>& argv, double timeoutSeconds,
                      const std::string& workDir)
{
    ProcessHandle process(argv, workDir);
    if (!process.started()) {
        ADD_FAILURE() << process.result().err;
        return process.result();
    }
    if (!process.wait(timeoutSeconds)) {
        ADD_FAILURE() << argv[0] << " has not ended within " << seconds_text(timeoutSeconds)
                      << " s; killed. Output so far:\n"
                      << process.out();
        process.kill(SIGKILL);
        process.wait(nSimStartSeconds);
    }
    return process.result();
}

// Binds a loopback port without listening on it, so it takes no connections but keeps the number
// reserved. Port 0 lets the system choose.
PortHold::PortHold(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    int nOn = 1;
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t len = sizeof addr;
    // SO_REUSEPORT must be set before bind, and the other socket on the port must have it too.
    // getsockname then overwrites addr with the real port, which matters when 0 was asked for.
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &nOn, sizeof nOn) != 0 ||
        bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ADD_FAILURE() << "cannot hold port " << port << ": " << std::strerror(errno);
        close(fd);
        return;
    }
    m_fd = fd;
    m_nPort = ntohs(addr.sin_port);
}

PortHold::~PortHold()
{
    if (m_fd >= 0)
        close(m_fd);
}

SimProcess::SimProcess(const std::vector<std::string>& args)
{
    if (dir().empty())
        return;
    std::string sSaveDir = m_dir.file("saved");
    mkdir(sSaveDir.c_str(), 0777);
    // Port 0 leaves the choice of port to the running program, which reports it through the port
    // file. The caller's arguments follow these defaults.
    std::vector<std::string> argv = {kelmosim_path(),   "--port",           "0",
                                     "--port-file",     m_dir.file("port"), "--log",
                                     m_dir.file("log"), "--save-dir",       sSaveDir,
                                     "--time-limit",    sSimTimeLimit,      "--share-port"};
    argv.insert(argv.end(), args.begin(), args.end());
    m_process = std::make_unique<ProcessHandle>(argv);
    if (!m_process->started()) {
        ADD_FAILURE() << m_process->result().err;
        return;
    }
    double nDeadline = now_seconds() + nSimStartSeconds;
    std::string sPortFile = m_dir.file("port");
    while (now_seconds() < nDeadline) {
        std::string text = read_text(sPortFile);
        // The closing newline shows that the number is complete. Without this check a read in the
        // middle of a write could take 4312 for 43127.
        if (!text.empty() && text.back() == '\n') {
            m_nPort = std::atoi(text.c_str());
            return;
        }
        if (!m_process->running()) {
            ADD_FAILURE() << "kelmosim ended with status " << m_process->result().status
                          << " before listening: " << m_process->err();
            return;
        }
        // Waits up to one slice between looks at the port file, and drains the simulator's output
        // while doing so.
        m_process->waitForOutput("\n", nPollSlice);
    }
    ADD_FAILURE() << "kelmosim did not report its port within " << seconds_text(nSimStartSeconds)
                  << " s";
}

SimProcess::~SimProcess()
{
    if (!m_process || !m_process->started())
        return;
    // running() also reaps a simulator that has already ended, so the result below is final
    // whether it stopped by itself, through an earlier stop() or through this one.
    if (m_process->running())
        stop();
    // A simulator that crashed (or was stopped by a sanitizer) fails the
    // test even when every answer it gave was right.
    const RunResult& result = m_process->result();
    if (result.signaled || result.status != 0)
        ADD_FAILURE() << "kelmosim ended with status " << result.status << ": " << m_process->err();
}

std::string SimProcess::log() const { return read_text(m_dir.file("log")); }

// Rereads the whole log on each round, so text written before the call is found too. A log that
// does not exist yet reads as empty and the wait goes on.
bool SimProcess::waitForLog(const std::string& text, double timeoutSeconds) const
{
    double nDeadline = now_seconds() + timeoutSeconds;
    for (;;) {
        if (log().find(text) != std::string::npos)
            return true;
        double nLeft = nDeadline - now_seconds();
        if (nLeft <= 0)
            return false;
        // With no descriptors, poll is just a sleep of at most one slice.
        poll(nullptr, 0, poll_ms(std::min(nLeft, nPollSlice)));
    }
}

std::string SimProcess::savedPath(int num) const
{
    return m_dir.file("saved/module" + std::to_string(num) + ".bin");
}

// Binds the simulator's port a second time, so the number stays reserved after the simulator
// stops. Call it while the simulator runs; later calls reuse the same hold.
bool SimProcess::holdPort()
{
    if (!started())
        return false;
    if (!m_hold)
        m_hold = std::make_unique<PortHold>(m_nPort);
    return m_hold->held();
}

// Asks the simulator to end and returns true for an exit with status 0. If it has already ended,
// kill sends nothing, wait returns at once and the recorded status decides, so a repeated call
// gives the same answer.
bool SimProcess::stop(double timeoutSeconds)
{
    if (!m_process || !m_process->started())
        return false;
    m_process->kill(SIGTERM);
    if (!m_process->wait(timeoutSeconds)) {
        ADD_FAILURE() << "kelmosim did not end within " << seconds_text(timeoutSeconds)
                      << " s of SIGTERM";
        m_process->kill(SIGKILL);
        m_process->wait(nSimStartSeconds);
        return false;
    }
    return !m_process->result().signaled && m_process->result().status == 0;
}

RawClient::RawClient(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // Connects while the socket is still blocking, so success or refusal is known here.
    // Non-blocking mode is set afterwards for the timed reads and writes.
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return;
    }
    int nOn = 1;
    // Sends small writes at once instead of holding them back to be merged, so a test controls
    // when its bytes leave.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nOn, sizeof nOn);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    m_fd = fd;
}

RawClient::~RawClient()
{
    if (m_fd >= 0)
        close(m_fd);
}

bool RawClient::send(const std::string& bytes)
{
    return send(std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

bool RawClient::send(const std::vector<uint8_t>& bytes)
{
    size_t nSent = 0;
    double nDeadline = now_seconds() + nSimStartSeconds;
    while (m_fd >= 0 && nSent < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; the default
        // SIGPIPE would end the whole test program. A short write is normal, and the loop
        // continues from nSent.
        ssize_t n = ::send(m_fd, bytes.data() + nSent, bytes.size() - nSent, MSG_NOSIGNAL);
        if (n > 0) {
            nSent += static_cast<size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (now_seconds() > nDeadline)
                return false;
            pollfd pfd = {m_fd, POLLOUT, 0};
            poll(&pfd, 1, poll_ms(nPollSlice));
        } else {
            return false;
        }
    }
    return m_fd >= 0;
}

// Puts the payload length in front as two bytes, low byte first: 300 bytes give 2c 01. The payload
// must not exceed 65535 bytes, the most this prefix can express.
bool RawClient::sendPacket(const std::vector<uint8_t>& payload)
{
    std::vector<uint8_t> framed = {static_cast<uint8_t>(payload.size()),
                                   static_cast<uint8_t>(payload.size() >> 8)};
    framed.insert(framed.end(), payload.begin(), payload.end());
    return send(framed);
}

// Collects exactly n bytes, or returns false on close, error or timeout, with the bytes that did
// arrive left in the vector.
bool RawClient::receive(size_t n, std::vector<uint8_t>& bytes, double timeoutSeconds)
{
    bytes.clear();
    double nDeadline = now_seconds() + timeoutSeconds;
    while (m_fd >= 0 && bytes.size() < n) {
        uint8_t buffer[4096];
        // Never asks for more than is still missing, so the start of the next packet stays in the
        // socket for the next call.
        ssize_t got = read(m_fd, buffer, std::min(sizeof buffer, n - bytes.size()));
        if (got > 0) {
            bytes.insert(bytes.end(), buffer, buffer + got);
            continue;
        }
        if (got == 0 || (errno != EAGAIN && errno != EINTR) || !wait_readable(m_fd, nDeadline))
            return false;
    }
    return bytes.size() == n;
}

bool RawClient::receivePacket(std::vector<uint8_t>& payload, double timeoutSeconds)
{
    std::vector<uint8_t> length;
    if (!receive(2, length, timeoutSeconds))
        return false;
    // Reassembles the length sendPacket writes: 2c 01 becomes 0x2c + 0x100 = 300. The payload gets
    // a fresh timeout, so the whole call may take twice the given time.
    return receive(static_cast<size_t>(length[0] | (length[1] << 8)), payload, timeoutSeconds);
}

// True when the peer closes or resets the connection in time. A byte that arrives instead means it
// is still talking: the call returns false and that byte is consumed, so read expected answers
// first.
bool RawClient::waitClosed(double timeoutSeconds)
{
    double nDeadline = now_seconds() + timeoutSeconds;
    while (m_fd >= 0) {
        uint8_t byte;
        ssize_t got = read(m_fd, &byte, 1);
        if (got == 0 || (got < 0 && errno == ECONNRESET))
            return true;
        if (got > 0 || (errno != EAGAIN && errno != EINTR) || !wait_readable(m_fd, nDeadline))
            return false;
    }
    return false;
}

// Builds a module file whose stated size and real length can differ, for testing truncated,
// overlong and invalid images. With size 1000 and length 1003, three filler bytes follow the
// image; with length 900, its last 100 bytes are cut off.
std::vector<uint8_t> make_image(uint32_t size, uint32_t length, uint8_t seed)
{
    if (length == Image_LengthIsSize)
        length = size;
    std::vector<uint8_t> image;
    if (size >= Cfg_HeaderSize && size <= Cfg_MaxImageSize) {
        image = make_module_image(size, seed, TClock{});
        for (uint32_t i = size; i < length; ++i)
            image.push_back(filler_byte(i - size));
    } else {
        // A size outside the valid range gives zeros with just the size field filled in. At least
        // four bytes are allocated so that the field fits even when length is smaller; the resize
        // below then cuts back to length.
        image.assign(std::max<uint32_t>(length, 4), 0);
        put_dword_le(image.data(), size);
    }
    image.resize(length);
    return image;
}

bool file_exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Returns an empty string for a missing or unreadable file as well as for an empty one, which lets
// the polling callers treat "not there yet" and "nothing yet" alike.
std::string read_text(const std::string& path)
{
    // Plain reads: a stream would throw when a read fails, as one of /proc
    // does once its process has gone.
    std::string text;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0 && !read_pipe(fd, text))
        text.clear(); // not whole: nothing
    return text;
}

std::vector<uint8_t> read_file(const std::string& path)
{
    std::string text = read_text(path);
    return std::vector<uint8_t>(text.begin(), text.end());
}

void write_file(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffered data, so the check after it also catches errors that appear
    // only then, such as a full disk.
    out.close();
    if (!out)
        ADD_FAILURE() << "cannot write " << path;
}

std::vector<std::string> dir_names(const std::string& dir)
{
    std::vector<std::string> names;
    std::error_code ec;
    // With the error code overload, a missing directory gives an empty list instead of an
    // exception. The iteration order is unspecified, so the names are sorted to make comparisons
    // stable.
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

const char Tarvex_ConnectedText[] =
    "Connection in process...\nSuccessfuly connected to:127.0.0.1\n\n";

// Picks the scaled or the real-time program through tarvex_path() at this moment, and puts the
// caller's arguments after the address and port.
std::vector<std::string> tarvex_argv(int port, const std::vector<std::string>& args)
{
    std::vector<std::string> argv = {tarvex_path(), "-kelmoip", "127.0.0.1", "-kelmoport",
                                     std::to_string(port)};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// Assembles the text expected from tarvex up to and including the connection message. The password
// appears as nPasswordStars asterisks, a number the caller chooses.
std::string tarvex_start_text(int port, const std::string& readFile, const std::string& writeFile,
                              size_t nPasswordStars)
{
    return "Kelmo ip address:127.0.0.1\nPassword:" + std::string(nPasswordStars, '*') +
           "\nReadfile:" + readFile + "\nWritefile:" + writeFile +
           "\nKelmo port:" + std::to_string(port) + "\n" + Tarvex_ConnectedText;
}

namespace {

std::string hex_le32(uint32_t value)
{
    std::vector<uint8_t> bytes(4);
    put_dword_le(bytes.data(), value);
    return hex_of(bytes);
}

// Header to one module: destination, virtual number, source (0, 0), the
// message number, gate 0.
std::string hex_head(int module, int nVir, int nMessage)
{
    // The message number is split low byte first: for module 3 and message 27 the bytes are 03 00
    // 00 00 1b 00 00. Module and virtual number are cut to one byte each.
    return hex_of({static_cast<uint8_t>(module), static_cast<uint8_t>(nVir), 0, 0,
                   static_cast<uint8_t>(nMessage), static_cast<uint8_t>(nMessage >> 8), 0});
}

} // namespace

// Laid out like hex_head, with destination ff, message number 4 and gate 0, followed by a run of
// ff bytes as data.
std::string hex_list_request() { return "ff000000040000ffffffffffffffff"; }

std::string hex_read_request(int module, uint32_t offset)
{
    return hex_head(module, 0, 27) + hex_le32(offset);
}

std::string hex_write_start(int module) { return hex_head(module, 0, 6); }

std::string hex_write_block(int module, const std::vector<uint8_t>& file, uint32_t offset,
                            uint32_t length)
{
    // The range must lie inside the file: offset + length may not exceed file.size(), as the
    // iterators are not checked.
    std::vector<uint8_t> data(file.begin() + offset, file.begin() + offset + length);
    return hex_head(module, 85, 7) + hex_le32(offset) + hex_le32(length) + hex_of(data);
}

std::string hex_write_end(int module, uint32_t offset)
{
    return hex_head(module, 85, 8) + hex_le32(offset) + hex_le32(0) + "00";
}

// Builds the log expected from the simulator. Connections are numbered from 1 and follow one
// another without overlap; one connection with a single item gives "1 open", "1 text BINARYMODE-"
// plus the password, "1 " plus the item, and "1 close", each on its own line.
std::string sim_log(const std::vector<std::vector<std::string>>& connections,
                    const std::string& password)
{
    std::string log;
    for (size_t i = 0; i < connections.size(); ++i) {
        std::string n = std::to_string(i + 1) + " ";
        log += n + "open\n" + n + "text BINARYMODE-" + password + "\n";
        for (const std::string& item : connections[i])
            log += n + item + "\n";
        log += n + "close\n";
    }
    return log;
}

std::string pkt(const std::string& hex) { return "pkt " + hex; }

// Starts tarvex against the port of a simulator that must already have reported it. The mark is
// set here first, so without markLog the measured time counts from the start of the program.
TarvexRun::TarvexRun(const SimProcess& sim, const std::vector<std::string>& args,
                     const std::string& workDir, const RunAs* user)
    : m_sim(sim), m_process(tarvex_argv(sim.port(), args), workDir, user)
{
    if (!m_process.started())
        ADD_FAILURE() << m_process.result().err;
    m_nMark = now_seconds();
}

// Moves the mark to the moment the text is noticed in the simulator's log, up to about one polling
// slice after it was written. If the text does not come in time, the old mark stays.
bool TarvexRun::markLog(const std::string& text, double timeoutSeconds)
{
    if (!m_sim.waitForLog(text, timeoutSeconds))
        return false;
    m_nMark = now_seconds();
    return true;
}

// Waits for the end, killing the program after a timeout, and sets the end time. Call it before
// secondsAfterMark(), which subtracts the mark from that time.
const RunResult& TarvexRun::finish(double timeoutSeconds)
{
    if (!m_process.wait(timeoutSeconds)) {
        ADD_FAILURE() << "tarvex has not ended within " << timeoutSeconds
                      << " s; killed. Output so far:\n"
                      << m_process.out();
        m_process.kill(SIGKILL);
        m_process.wait(nSimStartSeconds);
    }
    m_nEnd = now_seconds();
    return m_process.result();
}

double TarvexRun::secondsAfterMark() const { return m_nEnd - m_nMark; }

// Sets the variable, replacing an existing value, until the object goes. The name is kept as a
// pointer, so it must outlive the object; a string literal does.
ScopedEnv::ScopedEnv(const char* name, const std::string& value) : m_name(name)
{
    setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() { unsetenv(m_name); }

namespace {

// The test's environment with the changes of `changes` ("NAME=VALUE" set,
// "NAME" removed).
std::vector<std::string> changed_environment(const std::vector<std::string>& changes)
{
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
        env.push_back(*e);
    for (const std::string& change : changes) {
        std::string name = change.substr(0, change.find('='));
        // Compares with the equals sign included, so a change to TERM leaves TERMINFO alone.
        // Removing the old entry before adding the new one avoids duplicates, and of two changes
        // to one name the later wins.
        env.erase(std::remove_if(env.begin(), env.end(),
                                 [&](const std::string& e) { return e.rfind(name + "=", 0) == 0; }),
                  env.end());
        if (change.find('=') != std::string::npos)
            env.push_back(change);
    }
    return env;
}

TerminalRun run_on_pty(const std::vector<std::string>& argv, double timeoutSeconds,
                       bool fTerminalInput, const std::vector<TerminalAnswer>& answers,
                       const std::string& workDir, const TerminalSetup& setup);

} // namespace

TerminalRun run_on_terminal(const std::vector<std::string>& argv, double timeoutSeconds,
                            bool fTerminalInput, const std::string& sPrompt,
                            const std::string& sAnswer, const std::string& workDir)
{
    std::vector<TerminalAnswer> answers;
    // An empty answer means that nothing is typed. An empty prompt with an answer matches at once,
    // so the answer is typed in the first round of the loop.
    if (!sAnswer.empty())
        answers.push_back({sPrompt, sAnswer, nullptr});
    return run_on_pty(argv, timeoutSeconds, fTerminalInput, answers, workDir, TerminalSetup());
}

TerminalRun run_on_terminal_answering(const std::vector<std::string>& argv, double timeoutSeconds,
                                      const std::vector<TerminalAnswer>& answers)
{
    return run_on_pty(argv, timeoutSeconds, true, answers, "", TerminalSetup());
}

TerminalRun run_on_terminal_as(const std::vector<std::string>& argv, double timeoutSeconds,
                               const TerminalSetup& setup)
{
    return run_on_pty(argv, timeoutSeconds, false, {}, "", setup);
}

namespace {

// Runs a program with its error output on a pseudo-terminal; its input and normal output go there
// too if asked. The master side plays the user: what arrives is the screen, what is written is
// typed. argv is used as given, without the wrapper that ProcessHandle adds.
TerminalRun run_on_pty(const std::vector<std::string>& argv, double timeoutSeconds,
                       bool fTerminalInput, const std::vector<TerminalAnswer>& answers,
                       const std::string& workDir, const TerminalSetup& setup)
{
    TerminalRun result;
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        ADD_FAILURE() << "no pseudo-terminal: " << std::strerror(errno);
        return result;
    }
    std::string slaveName = ptsname(master);
    // Set before the fork, so the program finds the right window size when it first asks.
    if (setup.nColumns != 0 || setup.nRows != 0) {
        winsize size{};
        size.ws_col = setup.nColumns;
        size.ws_row = setup.nRows;
        ioctl(master, TIOCSWINSZ, &size);
    }
    // envp points into the strings of env, so env must stay unchanged and alive until the child
    // has called execve.
    std::vector<std::string> env = changed_environment(setup.env);
    std::vector<char*> envp;
    for (std::string& e : env)
        envp.push_back(&e[0]);
    envp.push_back(nullptr);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "no pipe: " << std::strerror(errno);
        close(master);
        return result;
    }
    pid_t pid = fork();
    if (pid == 0) {
        // Child: only async-signal-safe calls from here to exec.
        int slave = open(slaveName.c_str(), O_RDWR | O_NOCTTY);
        int input = fTerminalInput ? slave : open("/dev/null", O_RDONLY);
        // Status 126 stands for a failed terminal, input or directory and 127 for a failed exec,
        // so the two can be told apart in the result.
        if (slave < 0 || input < 0 || (!workDir.empty() && chdir(workDir.c_str()) != 0))
            _exit(126);
        dup2(input, 0);
        dup2(setup.fOutputToo ? slave : out[1], 1);
        dup2(slave, 2);
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    close(out[1]);
    int outFd = out[0];
    // With output on the terminal the pipe is not needed. Setting outFd to -1 makes poll skip it
    // and lets the end check below depend on the process alone.
    if (setup.fOutputToo) {
        close(outFd);
        outFd = -1;
    }
    size_t nAnswered = 0;
    size_t nSeen = 0; // the screen before it is behind the prompts answered
    bool fEnded = false;
    double nDeadline = now_seconds() + timeoutSeconds;
    // Both are read until the program is gone: a full terminal or pipe
    // would stop it.
    while (!fEnded && now_seconds() < nDeadline) {
        pollfd pfds[2] = {{outFd, POLLIN, 0}, {master, POLLIN, 0}};
        poll(pfds, 2, 10);
        char buffer[4096];
        if (outFd >= 0 && (pfds[0].revents & (POLLIN | POLLHUP)) != 0) {
            ssize_t got = read(outFd, buffer, sizeof buffer);
            if (got > 0) {
                result.out.append(buffer, static_cast<size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                close(outFd);
                outFd = -1;
            }
        }
        if ((pfds[1].revents & POLLIN) != 0) {
            ssize_t got = read(master, buffer, sizeof buffer);
            if (got > 0)
                result.screen.append(buffer, static_cast<size_t>(got));
        }
        // Answers are used in order, one per round at most. The search starts at nSeen, behind the
        // last answered prompt: a prompt of 9 characters found at 10 moves nSeen to 19, so the
        // same prompt must appear again before it is answered again.
        size_t nPrompt = nAnswered < answers.size()
                             ? result.screen.find(answers[nAnswered].sPrompt, nSeen)
                             : std::string::npos;
        if (nPrompt != std::string::npos) {
            const TerminalAnswer& a = answers[nAnswered];
            // Runs while the program is waiting at its prompt, before the answer is typed. Its
            // duration counts against the deadline.
            if (a.meanwhile)
                a.meanwhile();
            std::string typed = a.sAnswer + "\n";
            EXPECT_EQ(static_cast<ssize_t>(typed.size()),
                      write(master, typed.data(), typed.size()));
            nSeen = nPrompt + a.sPrompt.size();
            ++nAnswered;
        }
        int status = 0;
        // The program is reaped only after its output pipe has reached its end, so result.out is
        // complete by then. A child of the program that keeps the pipe open therefore delays the
        // end.
        if (outFd < 0 && waitpid(pid, &status, WNOHANG) == pid) {
            result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            fEnded = true;
        }
    }
    if (!fEnded) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        ADD_FAILURE() << argv[0] << " on a terminal did not end; the screen: " << result.screen;
    }
    // What the terminal still holds after the end.
    for (;;) {
        // Stops after 50 ms of silence or when a read fails, as it does on Linux once the other
        // side is closed and drained. This catches text written just before the program ended.
        pollfd pfd = {master, POLLIN, 0};
        char buffer[4096];
        if (poll(&pfd, 1, 50) <= 0)
            break;
        ssize_t got = read(master, buffer, sizeof buffer);
        if (got <= 0)
            break;
        result.screen.append(buffer, static_cast<size_t>(got));
    }
    if (outFd >= 0)
        close(outFd);
    close(master);
    return result;
}

} // namespace
