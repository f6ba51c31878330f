// The lock of one exchange of a store: held while the exchange is backed
// up, pruned, retired or restored, so that backups on several hosts write
// one store at once while no two work on the same exchange.
#pragma once

#include <functional>
#include <string>
#include <utility>

class CStore;

// What taking an exchange's lock came to.
enum class ELockResult {
    Taken,  // held until the CExchangeLock goes
    Busy,   // another process holds it (the message names its command, pid and host)
    Failed, // the exchange's directory or lock file cannot be made or locked
};

// The lock of one exchange of a store, held while the object lives. It is
// an fcntl record lock on STORE/NAME/.lock (open file description locks
// where the kernel has them): the kernel, or the NFS server, lets go of it
// when the holder dies however it dies, and unlike flock it reaches the
// server of an NFS mount. The file itself stays: unlinking a lock file
// races with a process that has just opened it. The holder writes "PID
// HOST COMMAND" into it, for the message a second process gives.
class CExchangeLock
{
  public:
    // `sCommand`: what holds the lock, one word ("backup", "restore").
    explicit CExchangeLock(std::string sCommand) : m_command(std::move(sCommand)) {}
    ~CExchangeLock();
    CExchangeLock(const CExchangeLock&) = delete;
    CExchangeLock& operator=(const CExchangeLock&) = delete;

    // Takes the lock of exchange `sName` (its directory and lock file made
    // if missing), waiting up to `nWaitSeconds` for another holder, or until
    // `fStop` returns true. Anything but Taken comes with the reason for a
    // person in `sError` ("another restore holds it (pid 12 on host-b)").
    ELockResult acquire(const CStore& store, const std::string& sName, double nWaitSeconds,
                        std::string& sError, const std::function<bool()>& fStop = nullptr);

  private:
    std::string m_command;
    int m_fd = -1;
};
