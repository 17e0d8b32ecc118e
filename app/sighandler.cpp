/*
 * Turns SIGINT and SIGTERM into a stop request: the handler optionally reports the signal number,
 * then sets do_exit for the program's loops to notice.
 */
#include "sighandler.h"

#include <signal.h>
#include <unistd.h>

#include "settings.h"

void sighandler(int signum)
{
    if (settings.verbose >= 1) {
        // "Caught signal %d\n" without stdio, which is not safe in a handler.
        char text[40] = "Caught signal ";
        int n = 14;
        char digits[12];
        int d = 0;
        // Negating as unsigned avoids overflow for the most negative int.
        unsigned v = signum < 0 ? 0u - (unsigned)signum : (unsigned)signum;
        do {
            digits[d++] = (char)('0' + v % 10);
            v /= 10;
        } while (v);
        if (signum < 0)
            text[n++] = '-';
        // Digits were stored lowest first, so 15 sits as 5, 1 and is copied out backwards.
        while (d)
            text[n++] = digits[--d];
        text[n++] = '\n';
        ssize_t r = write(STDERR_FILENO, text, (size_t)n);
        (void)r;
    }
    do_exit.store(1);
}

bool sighandler_install()
{
    struct sigaction sa {};
    sa.sa_handler = sighandler;
    sigemptyset(&sa.sa_mask);
    // Restartable system calls resume after the signal, so loops learn of the stop from do_exit.
    sa.sa_flags = SA_RESTART;
    return sigaction(SIGINT, &sa, nullptr) == 0 && sigaction(SIGTERM, &sa, nullptr) == 0;
}
