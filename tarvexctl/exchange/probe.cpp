#include "exchange/probe.h"

#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

std::string connection_refusal(const std::string& sAddress, int nPort, double nLimit)
{
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int gai = getaddrinfo(sAddress.c_str(), nullptr, &hints, &found);
    if (gai != 0 || found == nullptr)
        return gai_strerror(gai);
    sockaddr_in addr = *reinterpret_cast<sockaddr_in*>(found->ai_addr);
    freeaddrinfo(found);
    addr.sin_port = htons(static_cast<uint16_t>(nPort));

    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return std::strerror(errno);
    int err = 0;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
        err = errno;
        if (err == EINPROGRESS) {
            err = 0;
            pollfd pfd = {fd, POLLOUT, 0};
            int n = poll(&pfd, 1, static_cast<int>(nLimit * 1000));
            socklen_t len = sizeof err;
            if (n > 0 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0)
                err = errno;
        }
    }
    close(fd);
    return err == 0 ? std::string() : std::strerror(err);
}
