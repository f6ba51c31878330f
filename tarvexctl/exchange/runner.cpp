#include "exchange/runner.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "base/monotonic_clock.h"
#include "base/tarvex_contract.h"

extern char** environ;

namespace {

// The descriptor number the progress pipe has in the child.
const int nChildProgressFd = 3;
// A line longer than this is delivered in pieces (tarvex's are far shorter).
const size_t nMaxLine = 4096;
// Time a child is given to end after SIGTERM before SIGKILL.
const double nTermGraceSeconds = 2;

volatile sig_atomic_t nInterruptSignal = 0;
volatile sig_atomic_t nRunningChild = 0;

void on_interrupt(int signo)
{
    nInterruptSignal = signo;
    pid_t child = static_cast<pid_t>(nRunningChild);
    if (child > 0)
        kill(child, SIGTERM);
}

// Moves a descriptor to 10 or above (close-on-exec), so that the child's
// dup2 onto 1 or 3 never meets a descriptor already at its target.
int lift_fd(int fd)
{
    int lifted = fcntl(fd, F_DUPFD_CLOEXEC, 10);
    close(fd);
    return lifted;
}

bool make_pipe(int fds[2])
{
    if (pipe2(fds, O_CLOEXEC) < 0)
        return false;
    fds[0] = lift_fd(fds[0]);
    fds[1] = lift_fd(fds[1]);
    if (fds[0] < 0 || fds[1] < 0) {
        if (fds[0] >= 0)
            close(fds[0]);
        if (fds[1] >= 0)
            close(fds[1]);
        return false;
    }
    return true;
}

// Splits what a pipe delivers into lines.
class CLineSplitter
{
  public:
    explicit CLineSplitter(std::function<void(const std::string&)> onLine)
        : m_onLine(std::move(onLine))
    {
    }
    void feed(const char* data, size_t len)
    {
        for (size_t i = 0; i < len; ++i) {
            if (data[i] == '\n' || m_sLine.size() >= nMaxLine) {
                m_onLine(m_sLine);
                m_sLine.clear();
                if (data[i] == '\n')
                    continue;
            }
            m_sLine += data[i];
        }
    }
    // A last line without its newline.
    void finish()
    {
        if (!m_sLine.empty())
            m_onLine(m_sLine);
        m_sLine.clear();
    }

  private:
    std::function<void(const std::string&)> m_onLine;
    std::string m_sLine;
};

std::vector<std::string> child_environment(const TRunSpec& job)
{
    std::vector<std::string> env;
    const std::string password = std::string(Env_Password) + "=";
    const std::string progress = std::string(Env_ProgressFd) + "=";
    for (char** p = environ; *p != nullptr; ++p)
        if (std::strncmp(*p, password.c_str(), password.size()) != 0 &&
            std::strncmp(*p, progress.c_str(), progress.size()) != 0)
            env.emplace_back(*p);
    if (job.fPassword)
        env.push_back(password + job.sPassword);
    if (job.fProgress)
        env.push_back(progress + std::to_string(nChildProgressFd));
    return env;
}

std::vector<char*> pointers(std::vector<std::string>& strings)
{
    std::vector<char*> p;
    for (std::string& s : strings)
        p.push_back(&s[0]);
    p.push_back(nullptr);
    return p;
}

// Waits for the child without blocking past `deadline`; true when reaped.
bool reap_until(pid_t pid, double deadline, int& status)
{
    for (;;) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return true;
        if (r < 0 && errno != EINTR)
            return true; // nothing left to reap
        if (monotonic_seconds() >= deadline)
            return false;
        poll(nullptr, 0, 10);
    }
}

// Ends the child: SIGTERM (tarvex closes its connection and ends), then
// SIGKILL if it is still there after the grace time. Always reaps it.
void kill_and_reap(pid_t pid, int& status)
{
    kill(pid, SIGTERM);
    if (reap_until(pid, monotonic_seconds() + nTermGraceSeconds, status))
        return;
    kill(pid, SIGKILL);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// A started child: its pid and the read ends of its pipes (-1: none, or
// closed once the child closed its end).
struct TChild {
    pid_t pid = -1;
    int outFd = -1;
    int progressFd = -1;
};

// The descriptors, signals and group the child starts with: standard input
// and error on /dev/null, standard output and the progress pipe ours,
// nothing else inherited, default signal handling, tarvexctl's own process
// group (a child of its own group would miss the operator's Ctrl-C).
int spawn_child(const TRunSpec& job, int outFd, int progressFd, pid_t& pid)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outFd, 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (job.fProgress)
        posix_spawn_file_actions_adddup2(&actions, progressFd, nChildProgressFd);
    // Also what tarvexctl's own parent let it inherit stays out of the child.
    posix_spawn_file_actions_addclosefrom_np(&actions, job.fProgress ? nChildProgressFd + 1 : 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigset_t defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> argvStrings;
    argvStrings.push_back(job.sProgram);
    argvStrings.insert(argvStrings.end(), job.args.begin(), job.args.end());
    std::vector<std::string> envStrings = child_environment(job);
    std::vector<char*> argv = pointers(argvStrings);
    std::vector<char*> envp = pointers(envStrings);
    int err = posix_spawn(&pid, job.sProgram.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The secret leaves tarvexctl's memory as soon as the child has it.
    for (std::string& s : envStrings)
        std::fill(s.begin(), s.end(), '\0');
    return err;
}

// Starts the child `job` describes, with its pipes. False, with the reason,
// when it cannot be started; nothing is left open then.
bool start_child(const TRunSpec& job, TChild& child, std::string& sError)
{
    int out[2] = {-1, -1};
    int prog[2] = {-1, -1};
    if (!make_pipe(out) || (job.fProgress && !make_pipe(prog))) {
        sError = std::string("cannot make a pipe: ") + std::strerror(errno);
        for (int fd : {out[0], out[1]})
            if (fd >= 0)
                close(fd);
        return false;
    }
    int err = spawn_child(job, out[1], prog[1], child.pid);
    close(out[1]);
    if (job.fProgress)
        close(prog[1]);
    if (err != 0) {
        close(out[0]);
        if (job.fProgress)
            close(prog[0]);
        sError = "cannot run " + job.sProgram + ": " + std::strerror(err);
        return false;
    }
    child.outFd = out[0];
    child.progressFd = job.fProgress ? prog[0] : -1;
    return true;
}

// Watches a started child to its end: its output and progress read into
// lines, the whole-run and idle limits kept (the child is killed when one
// runs out), the child reaped.
class CChildWatch
{
  public:
    CChildWatch(const TRunSpec& job, const TRunHooks& hooks, TChild& child, TRunResult& result)
        : m_job(job), m_child(child), m_result(result),
          m_outLines([this, &hooks](const std::string& line) {
              on_output(line);
              if (hooks.onLine)
                  hooks.onLine(line);
          }),
          m_progressLines([&hooks](const std::string& line) {
              if (hooks.onProgress)
                  hooks.onProgress(line);
          })
    {
    }

    // Returns the child's wait status.
    int wait()
    {
        int status = 0;
        bool fReaped = false;
        while (!fReaped) {
            double now = monotonic_seconds();
            bool fIdle = false;
            double deadline = next_deadline(fIdle);
            if (deadline >= 0 && now >= deadline) {
                m_result.fTimedOut = true;
                m_result.fIdle = fIdle;
                kill_and_reap(m_child.pid, status);
                fReaped = true;
            } else if (m_child.outFd < 0 && m_child.progressFd < 0) {
                // Both pipes closed: the child is ending; wait for it in
                // steps so the deadlines still hold.
                double until = now + 0.1;
                if (deadline >= 0 && deadline < until)
                    until = deadline;
                fReaped = reap_until(m_child.pid, until, status);
            } else if (!read_pipes(now, deadline)) {
                break;
            }
        }
        if (!fReaped)
            kill_and_reap(m_child.pid, status);
        for (int fd : {m_child.outFd, m_child.progressFd})
            if (fd >= 0)
                close(fd);
        m_outLines.finish();
        m_progressLines.finish();
        return status;
    }

  private:
    // A line of standard output that begins with the activity prefix counts
    // as a progress line.
    void on_output(const std::string& line)
    {
        if (!m_job.sActivityPrefix.empty() &&
            line.compare(0, m_job.sActivityPrefix.size(), m_job.sActivityPrefix) == 0) {
            m_nLastActivity = monotonic_seconds();
            m_fActivity = true;
        }
        m_result.lines.push_back(line);
    }

    // The time at which the child is killed (-1: never), and whether that
    // is the idle limit rather than the whole-run one.
    double next_deadline(bool& fIdle) const
    {
        double deadline = m_job.nTimeout > 0 ? m_nStart + m_job.nTimeout : -1;
        double idle = m_job.nIdleTimeout;
        if (m_fActivity && m_job.nAfterActivity > idle)
            idle = m_job.nAfterActivity;
        fIdle = idle > 0 && (deadline < 0 || m_nLastActivity + idle < deadline);
        return fIdle ? m_nLastActivity + idle : deadline;
    }

    // Waits up to a second (or to `deadline`) for the pipes and reads what
    // came. False when the wait itself failed.
    bool read_pipes(double now, double deadline)
    {
        pollfd pfds[2];
        int n = 0;
        if (m_child.outFd >= 0)
            pfds[n++] = {m_child.outFd, POLLIN, 0};
        if (m_child.progressFd >= 0)
            pfds[n++] = {m_child.progressFd, POLLIN, 0};
        int waitMs = deadline < 0 ? 1000 : static_cast<int>((deadline - now) * 1000) + 1;
        if (waitMs > 1000)
            waitMs = 1000;
        int ready = poll(pfds, static_cast<nfds_t>(n), waitMs);
        if (ready < 0 && errno != EINTR)
            return false;
        for (int i = 0; i < n && ready > 0; ++i) {
            if (pfds[i].revents == 0)
                continue;
            char buffer[4096];
            ssize_t got = read(pfds[i].fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR)
                continue;
            bool fOut = pfds[i].fd == m_child.outFd;
            if (got <= 0) {
                close(pfds[i].fd);
                (fOut ? m_child.outFd : m_child.progressFd) = -1;
                continue;
            }
            if (!fOut)
                m_nLastActivity = monotonic_seconds();
            (fOut ? m_outLines : m_progressLines).feed(buffer, static_cast<size_t>(got));
        }
        return true;
    }

    const TRunSpec& m_job;
    TChild& m_child;
    TRunResult& m_result;
    const double m_nStart = monotonic_seconds();
    double m_nLastActivity = monotonic_seconds();
    bool m_fActivity = false;
    CLineSplitter m_outLines;
    CLineSplitter m_progressLines;
};

} // namespace

void install_interrupt_handlers()
{
    struct sigaction sa = {};
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0; // no SA_RESTART: a prompt waiting for input gives up
    for (int signo : {SIGINT, SIGTERM, SIGHUP})
        sigaction(signo, &sa, nullptr);
}

int interrupt_signal() { return static_cast<int>(nInterruptSignal); }

bool run_tarvex(const TRunSpec& job, const TRunHooks& hooks, TRunResult& result)
{
    result = TRunResult();
    if (nInterruptSignal != 0) {
        result.sError = "interrupted";
        return false;
    }
    TChild child;
    if (!start_child(job, child, result.sError))
        return false;
    result.fStarted = true;
    nRunningChild = child.pid;
    // A signal that came while it was being started is passed on now.
    if (nInterruptSignal != 0)
        kill(child.pid, SIGTERM);
    if (hooks.onStart)
        hooks.onStart(child.pid);
    int status = CChildWatch(job, hooks, child, result).wait();
    nRunningChild = 0;
    if (WIFSIGNALED(status)) {
        result.fSignaled = true;
        result.nSignal = WTERMSIG(status);
    } else {
        result.nStatus = WEXITSTATUS(status);
    }
    return true;
}
