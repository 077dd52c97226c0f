/*
 * Queries a descriptor's terminal and writes text to it through direct system calls, keeping no
 * state between calls.
 */
#include "pf_terminal.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

bool pf_isTerminal(int fd) {
    return ::isatty(fd) == 1;
}

size_t pf_terminalColumns(int fd) {
    struct winsize size {};
    if (::ioctl(fd, TIOCGWINSZ, &size) != 0)
        return 0;
    return size.ws_col;
}

void pf_writeText(int fd, const char* text, size_t size) {
    while (size > 0) {
        const ssize_t put = ::write(fd, text, size);
        if (put < 0 && errno == EINTR)
            continue;
        // A result of zero also ends the loop, since retrying without progress could spin forever.
        if (put <= 0)
            return;
        // After a short write, the next round sends the rest.
        text += put;
        size -= static_cast<size_t>(put);
    }
}
