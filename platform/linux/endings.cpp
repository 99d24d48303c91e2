// How the program ends on a POSIX system: the ending signals taken by a
// thread of their own, SIGPIPE, the closed standard streams, one heap.
// The endings themselves are endings.cpp's.
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <string>

#include "endings.h"

namespace gfx {

namespace {

// What ends the program from outside: a logout, Ctrl+C in its terminal, kill.
constexpr std::array ending_signals{SIGTERM, SIGINT, SIGHUP};

void restore_default_action(int signal_number) {
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigaction(signal_number, &default_action, nullptr);
}

bool ignored_from_start(int signal_number) {
    struct sigaction current {};
    sigaction(signal_number, nullptr, &current);
    return current.sa_handler == SIG_IGN;
}

// Ends the process, once the game is stopped, by the signal that came, so
// that the shell and the parent see what ended it.
void signal_thread(sigset_t awaited) {
    int received = 0;
    while (sigwait(&awaited, &received) != 0) {
    }
    stop_the_game();
    restore_default_action(received);
    sigset_t just_this;
    sigemptyset(&just_this);
    sigaddset(&just_this, received);
    pthread_sigmask(SIG_UNBLOCK, &just_this, nullptr);
    raise(received);
    _exit(128 + received);
}

// A write to a connection whose other end is gone raises SIGPIPE in the
// thread that wrote. Where the display server has gone (a race with its end
// that the window and game threads both can lose), the write must fail
// instead, so that the window sees the display lost and says so. Where the
// reader of standard output has gone, the program ends by SIGPIPE as it
// always did.
void broken_pipe(int) {
    const int saved_errno = errno;
    pollfd out{STDOUT_FILENO, POLLOUT, 0};
    if (poll(&out, 1, 0) == 1 && (out.revents & (POLLERR | POLLHUP))) {
        restore_default_action(SIGPIPE);
        raise(SIGPIPE);
    }
    errno = saved_errno;
}

// Must run before the layer starts any thread: the ending signals stay
// blocked in every thread started after (the window libraries' own too) and
// come to signal_thread alone. A signal ignored from the start, as nohup
// leaves a hangup, stays ignored. Until this runs the signals keep their
// default action, which ends a program that has printed nothing yet.
void take_over_signals() {
    if (!ignored_from_start(SIGPIPE)) {
        struct sigaction on_broken_pipe {};
        on_broken_pipe.sa_handler = broken_pipe;
        sigemptyset(&on_broken_pipe.sa_mask);
        on_broken_pipe.sa_flags = SA_RESTART;
        sigaction(SIGPIPE, &on_broken_pipe, nullptr);
    }
    sigset_t awaited;
    sigemptyset(&awaited);
    for (int s : ending_signals)
        if (!ignored_from_start(s)) sigaddset(&awaited, s);
    if (pthread_sigmask(SIG_BLOCK, &awaited, nullptr) != 0) return;
    const std::string error = start_thread([awaited] { signal_thread(awaited); });
    if (!error.empty()) fail("cannot start the signal thread: " + error);
}

// A launcher or a script may start the program with standard input, output
// or error closed. The layer's first files and connections (the font file,
// the display connections) would then take their numbers, and the printouts
// would go into them. /dev/null in each one's place makes a printout go
// nowhere, harmlessly, and the game plays on.
void keep_standard_streams_open() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd)
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF)
            open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
}

}  // namespace

void take_over_system_endings() {
    // Before anything opens a file: the lowest free number is the first
    // missing stream's.
    keep_standard_streams_open();
    // One malloc heap for every thread, set before the layer starts any.
    // The window thread would otherwise get a heap of its own for what the
    // window libraries allocate as the window opens (some 280 KB here),
    // beside the main heap with the room fontconfig gave back; a few
    // threads that rarely allocate lose nothing by sharing one.
    mallopt(M_ARENA_MAX, 1);
    take_over_signals();
}

std::string room_for_a_thread(std::size_t beside) {
    // A new thread's stack is the default one (RLIMIT_STACK's size, 8 MiB
    // here), mapped whole as the thread starts, with its guard page.
    pthread_attr_t defaults;
    if (pthread_getattr_default_np(&defaults) != 0) return "";
    std::size_t stack = 0, guard = 0;
    pthread_attr_getstacksize(&defaults, &stack);
    pthread_attr_getguardsize(&defaults, &guard);
    pthread_attr_destroy(&defaults);
    // Writable and private, as the stack will be, so that a system that
    // counts what it commits counts it too; no page of it is touched.
    const std::size_t size = stack + guard + beside;
    void* const room =
        mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (room == MAP_FAILED) return "no room for its stack";
    munmap(room, size);
    return "";
}

void end_process(unsigned status) { _exit(static_cast<int>(status)); }

void say_on_standard_error(const char* what, const char* why) {
    std::fprintf(stderr, "pexalin: %s%s\n", what, why);
    std::fflush(stderr);
}

}  // namespace gfx
