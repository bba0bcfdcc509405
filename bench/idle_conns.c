// Idle kept-alive connections held open against the bridge, and what the
// bridge's resident memory is with all of them open.
//
//   idle_conns COUNT PORT PID [SECONDS]
//
// Opens COUNT connections to 127.0.0.1:PORT, at most WINDOW of them being
// set up at a time. Each sends one "GET /health" (HTTP/1.1, kept alive),
// reads its whole reply (status 200, the body by Content-Length), and then
// stays open and idle. Once every connection is idle, or after SECONDS
// (default 30) in all, it checks that the held ones are still open, reads
// VmRSS of process PID, and prints one line:
//
//   held H wanted COUNT failed F rss_kib R setup_ms S
//
// then closes them all. The soft open-file limit is raised to the hard
// limit first; COUNT is cut to what that limit allows, and the line shows it.
// Exit status 0 when the line was printed, 1 on a setup error.
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum { WINDOW = 256, HEAD_MAX = 4096 };

// epoll data of an idle connection: its descriptor with this bit set; a
// connection being set up has its slot's index.
#define IDLE_MARK (1ULL << 32)

static const char request[] = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// A connection being set up: connecting, sending its request, or reading
// the reply. Idle connections need only their descriptor.
struct slot {
    int fd; // -1 when the slot is free
    size_t sent;
    char head[HEAD_MAX];
    size_t have;    // bytes in head
    long body_left; // -1 until the head is complete
};

static double now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

static long rss_kib(int pid)
{
    char path[64], line[256];
    snprintf(path, sizeof path, "/proc/%d/status", pid);
    FILE* f = fopen(path, "r");
    if (!f)
        return -1;
    long v = -1;
    while (fgets(line, sizeof line, f))
        if (strncmp(line, "VmRSS:", 6) == 0) {
            v = strtol(line + 6, NULL, 10);
            break;
        }
    fclose(f);
    return v;
}

// Starts a non-blocking connect; the descriptor, or -1.
static int start_connect(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons((unsigned short)port)};
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, (struct sockaddr*)&a, sizeof a) != 0 && errno != EINPROGRESS) {
        close(fd);
        return -1;
    }
    return fd;
}

// After the head is complete: the body length it announces, or -1 when the
// reply is not a 200 with a Content-Length.
static long body_length(const char* head, size_t len)
{
    if (len < 12 || strncmp(head, "HTTP/1.1 200", 12) != 0)
        return -1;
    const char* p = head;
    const char* end = head + len;
    while (p < end) {
        const char* eol = memmem(p, (size_t)(end - p), "\r\n", 2);
        if (!eol)
            break;
        if (eol - p > 15 && strncasecmp(p, "Content-Length:", 15) == 0)
            return strtol(p + 15, NULL, 10);
        p = eol + 2;
    }
    return -1;
}

// Moves a slot on as far as its socket allows. 1: the reply is complete
// (the connection is now idle); 0: more to come; -1: the connection failed.
static int step(struct slot* s, unsigned events)
{
    if (events & (EPOLLERR | EPOLLHUP))
        return -1;
    while (s->sent < sizeof request - 1) {
        ssize_t n = send(s->fd, request + s->sent, sizeof request - 1 - s->sent, MSG_NOSIGNAL);
        if (n < 0)
            return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
        s->sent += (size_t)n;
    }
    for (;;) {
        char buf[HEAD_MAX];
        char* into = s->body_left < 0 ? s->head + s->have : buf;
        size_t room = s->body_left < 0 ? HEAD_MAX - s->have : sizeof buf;
        if (room == 0)
            return -1; // a head this long is not a /health reply
        ssize_t n = recv(s->fd, into, room, 0);
        if (n == 0)
            return -1;
        if (n < 0)
            return (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : -1;
        if (s->body_left >= 0) {
            s->body_left -= n;
        } else {
            s->have += (size_t)n;
            char* blank = memmem(s->head, s->have, "\r\n\r\n", 4);
            if (!blank)
                continue;
            size_t head_len = (size_t)(blank - s->head) + 4;
            long cl = body_length(s->head, head_len);
            if (cl < 0)
                return -1;
            s->body_left = cl - (long)(s->have - head_len);
        }
        if (s->body_left < 0)
            return -1; // more than the reply: nothing else was asked for
        if (s->body_left == 0)
            return 1;
    }
}

// An idle connection that the server ended (or that failed): no longer
// watched, no longer counted as held. Its descriptor is closed with the rest.
static void drop(int ep, uint64_t data, long* dropped)
{
    epoll_ctl(ep, EPOLL_CTL_DEL, (int)(data & ~IDLE_MARK), NULL);
    ++*dropped;
}

int main(int argc, char** argv)
{
    if (argc < 4) {
        fprintf(stderr, "usage: %s COUNT PORT PID [SECONDS]\n", argv[0]);
        return 1;
    }
    long wanted = atol(argv[1]);
    int port = atoi(argv[2]), pid = atoi(argv[3]);
    double limit_ms = (argc > 4 ? atof(argv[4]) : 30) * 1e3;
    if (wanted <= 0 || port <= 0 || pid <= 0 || limit_ms <= 0) {
        fprintf(stderr, "idle_conns: bad arguments\n");
        return 1;
    }

    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &rl) != 0)
            perror("idle_conns: setrlimit");
    }
    getrlimit(RLIMIT_NOFILE, &rl);
    long count = wanted;
    if (rl.rlim_cur != RLIM_INFINITY && (long)rl.rlim_cur - 16 < count)
        count = (long)rl.rlim_cur - 16;
    if (count <= 0) {
        fprintf(stderr, "idle_conns: open-file limit too low\n");
        return 1;
    }

    int ep = epoll_create1(EPOLL_CLOEXEC);
    int* idle = malloc((size_t)count * sizeof *idle);
    struct slot* slots = malloc(WINDOW * sizeof *slots);
    if (ep < 0 || !idle || !slots) {
        perror("idle_conns");
        return 1;
    }
    for (int i = 0; i < WINDOW; ++i)
        slots[i].fd = -1;

    long started = 0, held = 0, failed = 0, busy = 0, dropped = 0;
    double t0 = now_ms();
    struct epoll_event evs[WINDOW];
    while (held + failed < count && now_ms() - t0 < limit_ms) {
        // Fill the free slots with new connections.
        for (int i = 0; i < WINDOW && started < count; ++i) {
            if (slots[i].fd >= 0)
                continue;
            ++started;
            int fd = start_connect(port);
            if (fd < 0) {
                ++failed;
                continue;
            }
            slots[i] = (struct slot){.fd = fd, .sent = 0, .have = 0, .body_left = -1};
            struct epoll_event ev = {.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP, .data.u64 = (uint64_t)i};
            if (epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) != 0) {
                close(fd);
                slots[i].fd = -1;
                ++failed;
                continue;
            }
            ++busy;
        }
        if (busy == 0)
            continue;
        int n = epoll_wait(ep, evs, WINDOW, 100);
        for (int k = 0; k < n; ++k) {
            if (evs[k].data.u64 & IDLE_MARK) {
                drop(ep, evs[k].data.u64, &dropped);
                continue;
            }
            struct slot* s = &slots[evs[k].data.u64];
            if (s->fd < 0)
                continue;
            int r = step(s, evs[k].events);
            if (r == 0)
                continue;
            if (r > 0) {
                // Idle from now on; watched only for the server ending it.
                struct epoll_event ev = {.events = EPOLLRDHUP, .data.u64 = IDLE_MARK | (uint64_t)s->fd};
                epoll_ctl(ep, EPOLL_CTL_MOD, s->fd, &ev);
                idle[held++] = s->fd;
            } else {
                epoll_ctl(ep, EPOLL_CTL_DEL, s->fd, NULL);
                close(s->fd);
                ++failed;
            }
            s->fd = -1;
            --busy;
        }
    }
    double setup_ms = now_ms() - t0;
    // Connections still being set up at the time limit count as failed.
    for (int i = 0; i < WINDOW; ++i)
        if (slots[i].fd >= 0) {
            close(slots[i].fd);
            ++failed;
        }

    // Let the server finish with the last replies, then make sure the held
    // connections are all still open: a closed one reports EPOLLRDHUP.
    usleep(200 * 1000);
    for (long pass = 0; pass <= count / WINDOW; ++pass) {
        int n = epoll_wait(ep, evs, WINDOW, 0);
        for (int k = 0; k < n; ++k)
            if (evs[k].data.u64 & IDLE_MARK)
                drop(ep, evs[k].data.u64, &dropped);
        if (n < WINDOW)
            break;
    }
    long rss = rss_kib(pid);
    printf("held %ld wanted %ld failed %ld rss_kib %ld setup_ms %.0f\n", held - dropped, wanted,
           failed + dropped + (wanted - count), rss, setup_ms);
    fflush(stdout);

    for (long i = 0; i < held; ++i)
        close(idle[i]);
    close(ep);
    free(idle);
    free(slots);
    return rss < 0 ? 1 : 0;
}
