#include "exchange/runner.h"

#include <atomic>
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
// Time a child is given to end after SIGTERM before SIGKILL: tarvex ends at
// once on SIGTERM, so this only bounds one that does not.
const double nTermGraceSeconds = 1;

// The signal that interrupted tarvexctl; 0 while none came.
std::atomic<int> nInterruptSignal(0);

// The table of running children, read by the interrupt handler. A slot
// holds a child's pid from its spawn until just before the child is reaped,
// never after: the handler signals a child or its zombie, never a process
// that took the pid over. 0: free; -1: taken, the child not yet spawned.
// The backup runs at most 256 children at once, one per exchange.
const size_t nChildSlots = 512;
std::atomic<pid_t> sRunningChildren[nChildSlots];
// Set while the slot's child leads a process group of its own: signals go to
// the whole group (a hook's shell and what it started).
std::atomic<bool> sChildGroups[nChildSlots];
static_assert(std::atomic<pid_t>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "the interrupt handler reads them");

// The self-pipe: the handler writes a byte that is never read, so every wait
// that polls the read end returns at once from the interrupt on.
int nWakeRead = -1;
int nWakeWrite = -1;

// Kills the children from the handler itself, so that they are told at once,
// wherever the threads that watch them are; only kill(2) and write(2).
void on_interrupt(int signo)
{
    int saved = errno;
    nInterruptSignal.store(signo);
    for (std::atomic<pid_t>& slot : sRunningChildren) {
        pid_t pid = slot.load();
        if (pid > 0)
            kill(sChildGroups[&slot - sRunningChildren].load() ? -pid : pid, SIGTERM);
    }
    if (nWakeWrite >= 0) {
        char byte = 0;
        ssize_t n = write(nWakeWrite, &byte, 1);
        (void)n; // a full pipe is awake already
    }
    errno = saved;
}

// A free slot of the table, taken; -1 when every slot is taken.
int take_slot()
{
    for (size_t i = 0; i < nChildSlots; ++i) {
        pid_t expected = 0;
        if (sRunningChildren[i].compare_exchange_strong(expected, -1))
            return static_cast<int>(i);
    }
    return -1;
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

std::vector<std::string> child_environment(const TRunRequest& job)
{
    std::vector<std::string> env;
    const std::string password = std::string(Env_Password) + "=";
    const std::string progress = std::string(Env_ProgressFd) + "=";
    auto replaced = [&job](const char* entry) {
        for (const std::string& added : job.env) {
            size_t nEq = added.find('=');
            if (std::strncmp(entry, added.c_str(), nEq + 1) == 0)
                return true;
        }
        return false;
    };
    for (char** p = environ; *p != nullptr; ++p)
        if (std::strncmp(*p, password.c_str(), password.size()) != 0 &&
            std::strncmp(*p, progress.c_str(), progress.size()) != 0 && !replaced(*p))
            env.emplace_back(*p);
    if (job.fPassword)
        env.push_back(password + job.sPassword);
    if (job.fProgressPipe)
        env.push_back(progress + std::to_string(nChildProgressFd));
    env.insert(env.end(), job.env.begin(), job.env.end());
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

// A started child: its pid, its slot in the table, and the read ends of its
// pipes (-1: none, or closed once the child closed its end).
struct TChild {
    pid_t pid = -1;
    int nSlot = -1;
    bool fGroup = false; // leads its own process group
    double nGrace = nTermGraceSeconds;
    int outFd = -1;
    int progressFd = -1;

    // Reaps the child if it has ended (waiting for that when `fBlock`),
    // clearing its slot first. True when it is reaped.
    bool reap(bool fBlock, int& status)
    {
        siginfo_t info;
        info.si_pid = 0;
        int flags = WEXITED | WNOWAIT | (fBlock ? 0 : WNOHANG);
        if (waitid(P_PID, static_cast<id_t>(pid), &info, flags) < 0) {
            if (errno == EINTR)
                return false;
        } else if (info.si_pid != pid) {
            return false;
        }
        // Ended (or nothing left to wait for): out of the table, then reaped.
        sRunningChildren[nSlot].store(0);
        sChildGroups[nSlot].store(false);
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return true;
    }

    // Waits for the end without blocking past `deadline`; true when reaped.
    bool reap_until(double deadline, int& status)
    {
        for (;;) {
            if (reap(false, status))
                return true;
            if (monotonic_seconds() >= deadline)
                return false;
            poll(nullptr, 0, 10);
        }
    }

    // Ends the child: SIGTERM (tarvex closes its connection and ends), then
    // SIGKILL if it is still there after the grace time. Always reaps it.
    // A group leader's group is signalled; what is left of it once the
    // leader is reaped is killed (the group's id is not reused while any
    // member lives).
    void kill_and_reap(int& status)
    {
        const pid_t target = fGroup ? -pid : pid;
        kill(target, SIGTERM);
        if (!reap_until(monotonic_seconds() + nGrace, status)) {
            kill(target, SIGKILL);
            while (!reap(true, status)) {
            }
        }
        if (fGroup)
            kill(target, SIGKILL);
    }
};

// The descriptors, signals and group the child starts with: standard input
// and error on /dev/null, standard output and the progress pipe ours,
// nothing else inherited, default signal handling, tarvexctl's own process
// group (a child of its own group would miss the operator's Ctrl-C).
int spawn_child(const TRunRequest& job, int outFd, int progressFd, pid_t& pid)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (job.nInputFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, job.nInputFd, 0);
    else
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outFd, 1);
    if (job.fErrorToOutput)
        posix_spawn_file_actions_adddup2(&actions, outFd, 2);
    else
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (progressFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, progressFd, nChildProgressFd);
    // Also what tarvexctl's own parent let it inherit stays out of the child.
    posix_spawn_file_actions_addclosefrom_np(&actions, progressFd >= 0 ? nChildProgressFd + 1 : 3);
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
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (job.fOwnGroup) {
        posix_spawnattr_setpgroup(&attr, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attr, flags);

    std::vector<std::string> argvStrings;
    argvStrings.push_back(job.sProgram);
    argvStrings.insert(argvStrings.end(), job.args.begin(), job.args.end());
    std::vector<std::string> envStrings = child_environment(job);
    std::vector<char*> argv = pointers(argvStrings);
    std::vector<char*> envp = pointers(envStrings);
    bool fSearch = job.fSearchPath && job.sProgram.find('/') == std::string::npos;
    int err = (fSearch ? posix_spawnp : posix_spawn)(&pid, job.sProgram.c_str(), &actions, &attr,
                                                     argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The secret leaves tarvexctl's memory as soon as the child has it.
    for (std::string& s : envStrings)
        std::fill(s.begin(), s.end(), '\0');
    return err;
}

// Starts the child `job` describes, with its pipes, in a slot of the table.
// False, with the reason, when it cannot be started; nothing is left open
// then.
bool start_child(const TRunRequest& job, TChild& child, std::string& sError)
{
    int out[2] = {-1, -1};
    int prog[2] = {-1, -1};
    if (!make_pipe(out) || (job.fProgressPipe && !make_pipe(prog))) {
        sError = std::string("cannot make a pipe: ") + std::strerror(errno);
        for (int fd : {out[0], out[1]})
            if (fd >= 0)
                close(fd);
        return false;
    }
    child.nSlot = take_slot();
    int err = child.nSlot < 0 ? EAGAIN : spawn_child(job, out[1], prog[1], child.pid);
    // The read end of the progress pipe stays with tarvexctl alone.
    close(out[1]);
    if (prog[1] >= 0)
        close(prog[1]);
    if (err != 0) {
        if (child.nSlot >= 0)
            sRunningChildren[child.nSlot].store(0);
        close(out[0]);
        if (prog[0] >= 0)
            close(prog[0]);
        sError = "cannot run " + job.sProgram + ": " + std::strerror(err);
        return false;
    }
    child.fGroup = job.fOwnGroup;
    if (job.nTermGrace > 0)
        child.nGrace = job.nTermGrace;
    // The group flag first: the handler never sees the pid without it.
    sChildGroups[child.nSlot].store(child.fGroup);
    sRunningChildren[child.nSlot].store(child.pid);
    child.outFd = out[0];
    child.progressFd = prog[0];
    return true;
}

// Watches a started child to its end: its output and progress read into
// lines, the whole-run and idle limits kept (the child is killed when one
// runs out), the child reaped.
class CChildWatch
{
  public:
    CChildWatch(const TRunRequest& job, const TRunHooks& hooks, TChild& child, TRunResult& result)
        : m_job(job), m_child(child), m_result(result),
          m_outLines([this, &hooks](const std::string& line) {
              on_output(line);
              if (hooks.onLine)
                  hooks.onLine(line);
          }),
          m_progressLines([this, &hooks](const std::string& line) {
              m_result.sLastProgress = line;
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
            if (interrupt_signal() != 0) {
                // The handler has told the child to end already.
                m_result.fInterrupted = true;
                m_child.kill_and_reap(status);
                fReaped = true;
            } else if (!m_result.sEndLine.empty()) {
                m_child.kill_and_reap(status);
                fReaped = true;
            } else if (deadline >= 0 && now >= deadline) {
                m_result.fTimedOut = true;
                m_result.fIdle = fIdle;
                m_child.kill_and_reap(status);
                fReaped = true;
            } else if (m_child.outFd < 0 && m_child.progressFd < 0) {
                // Both pipes closed: the child is ending; wait for it in
                // steps so the deadlines and an interrupt still hold.
                double until = now + 0.1;
                if (deadline >= 0 && deadline < until)
                    until = deadline;
                fReaped = m_child.reap_until(until, status);
            } else if (m_child.reap(false, status)) {
                // Ended, while something it started still holds its pipes
                // (a hook's mailer delivering in the background): what is
                // in them is read, the rest is not waited for.
                drain_pipes();
                fReaped = true;
            } else if (!read_pipes(now, deadline)) {
                break;
            }
        }
        if (!fReaped)
            m_child.kill_and_reap(status);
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
        if (m_result.sEndLine.empty())
            for (const std::string& end : m_job.endLines)
                if (line.compare(0, end.size(), end) == 0)
                    m_result.sEndLine = line;
        if (m_job.fKeepLines)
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

    // What the pipes hold once the child has ended, read without waiting
    // for their other writers; at most a second, for one that never stops.
    void drain_pipes()
    {
        const double until = monotonic_seconds() + 1;
        for (bool fRead = true; fRead && monotonic_seconds() < until;) {
            fRead = false;
            double now = monotonic_seconds();
            if (!read_pipes(now, now, &fRead))
                break;
        }
    }

    // Waits up to a second (or to `deadline`) for the pipes and reads what
    // came (`pfRead`: whether anything came, an end included). False when
    // the wait itself failed.
    bool read_pipes(double now, double deadline, bool* pfRead = nullptr)
    {
        pollfd pfds[3];
        int n = 0;
        if (m_child.outFd >= 0)
            pfds[n++] = {m_child.outFd, POLLIN, 0};
        if (m_child.progressFd >= 0)
            pfds[n++] = {m_child.progressFd, POLLIN, 0};
        const int nPipes = n;
        // An interrupt ends the wait at once (the caller looks at it).
        pfds[n++] = {nWakeRead, POLLIN, 0};
        int waitMs = deadline < 0 ? 1000 : static_cast<int>((deadline - now) * 1000) + 1;
        if (waitMs > 1000)
            waitMs = 1000;
        int ready = poll(pfds, static_cast<nfds_t>(n), waitMs);
        if (ready < 0 && errno != EINTR)
            return false;
        for (int i = 0; i < nPipes && ready > 0; ++i) {
            if (pfds[i].revents == 0)
                continue;
            char buffer[4096];
            ssize_t got = read(pfds[i].fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR)
                continue;
            bool fOut = pfds[i].fd == m_child.outFd;
            if (pfRead != nullptr)
                *pfRead = true;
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

    const TRunRequest& m_job;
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
    int wake[2];
    if (nWakeRead < 0 && pipe2(wake, O_CLOEXEC | O_NONBLOCK) == 0) {
        nWakeRead = lift_fd(wake[0]);
        nWakeWrite = lift_fd(wake[1]);
    }
    struct sigaction sa = {};
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0; // no SA_RESTART: a prompt waiting for input gives up
    for (int signo : {SIGINT, SIGTERM, SIGHUP})
        sigaction(signo, &sa, nullptr);
}

int interrupt_signal() { return nInterruptSignal.load(); }

bool pause_unless_interrupted(double seconds)
{
    const double end = monotonic_seconds() + seconds;
    for (;;) {
        if (interrupt_signal() != 0)
            return false;
        double left = end - monotonic_seconds();
        if (left <= 0)
            return true;
        pollfd pfd = {nWakeRead, POLLIN, 0};
        poll(&pfd, 1, static_cast<int>(left * 1000) + 1);
    }
}

bool run_tarvex(const TRunRequest& job, const TRunHooks& hooks, TRunResult& result)
{
    result = TRunResult();
    if (interrupt_signal() != 0) {
        result.sError = "interrupted";
        return false;
    }
    TChild child;
    if (!start_child(job, child, result.sError))
        return false;
    result.fStarted = true;
    // A signal that came while it was being started, before the handler
    // could see it in the table, is passed on now.
    if (interrupt_signal() != 0)
        kill(child.fGroup ? -child.pid : child.pid, SIGTERM);
    if (hooks.onStart)
        hooks.onStart(child.pid);
    int status = CChildWatch(job, hooks, child, result).wait();
    if (WIFSIGNALED(status)) {
        result.fSignaled = true;
        result.nSignal = WTERMSIG(status);
    } else {
        result.nStatus = WEXITSTATUS(status);
    }
    return true;
}
