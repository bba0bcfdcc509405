// Time from starting the bridge to its first answered request.
//
//   first_answer RUNS PORT BRIDGE [ARGS...]
//
// Each run spawns BRIDGE ARGS..., then connects to 127.0.0.1:PORT and sends
// GET /health in a tight loop until a "200" status line comes back, and
// prints the milliseconds from just before the spawn to that answer. The
// bridge is ended (SIGKILL, by its pid) after each run.
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

static double now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// One attempt: 1 when the bridge answered 200, 0 when it is not there yet.
static int try_once(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return 0;
    struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons((unsigned short)port)};
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int ok = 0;
    if (connect(fd, (struct sockaddr*)&a, sizeof a) == 0) {
        static const char req[] = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
        if (send(fd, req, sizeof req - 1, MSG_NOSIGNAL) == (ssize_t)(sizeof req - 1)) {
            char buf[64];
            ssize_t n = recv(fd, buf, sizeof buf - 1, 0);
            if (n >= 12) {
                buf[n] = 0;
                ok = strncmp(buf + 8, " 200", 4) == 0;
            }
        }
    }
    close(fd);
    return ok;
}

static int cmp(const void* a, const void* b)
{
    double x = *(const double*)a, y = *(const double*)b;
    return (x > y) - (x < y);
}

int main(int argc, char** argv)
{
    if (argc < 4) {
        fprintf(stderr, "usage: %s RUNS PORT BRIDGE [ARGS...]\n", argv[0]);
        return 2;
    }
    int runs = atoi(argv[1]), port = atoi(argv[2]);
    double* ms = calloc((size_t)runs, sizeof *ms);
    for (int i = 0; i < runs; ++i) {
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid;
        double t0 = now_ms();
        if (posix_spawn(&pid, argv[3], &fa, NULL, argv + 3, environ) != 0) {
            perror("spawn");
            return 1;
        }
        posix_spawn_file_actions_destroy(&fa);
        double t = -1;
        while (now_ms() - t0 < 5000) {
            if (try_once(port)) {
                t = now_ms() - t0;
                break;
            }
            if (waitpid(pid, NULL, WNOHANG) == pid) {
                fprintf(stderr, "the bridge ended before answering\n");
                return 1;
            }
        }
        kill(pid, SIGKILL);
        waitpid(pid, NULL, 0);
        if (t < 0) {
            fprintf(stderr, "no answer within 5 s\n");
            return 1;
        }
        ms[i] = t;
        usleep(50 * 1000); // let the port's old connections drain
    }
    qsort(ms, (size_t)runs, sizeof *ms, cmp);
    printf("first answer after start: median %.1f ms, min %.1f ms, max %.1f ms (%d runs)\n", ms[runs / 2], ms[0],
           ms[runs - 1], runs);
    free(ms);
    return 0;
}
