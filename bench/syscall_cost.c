// What one system call costs on this machine, in the three forms that a
// server's wait for its next request takes: entering the kernel at all, a
// receive that finds nothing on a connected TCP socket, and re-arming an
// edge-triggered epoll registration. On a virtual machine these cost far
// more than on bare metal, and they decide how far apart two servers that
// make different numbers of calls per request lie in CPU time.
//
//   syscall_cost [CALLS]
//
// Makes each call CALLS times (default 200000) and prints one line, the mean
// cost of each in nanoseconds:
//
//   call_ns C recv_empty_ns R epoll_mod_ns E
//
// Exit status 0 when the line was printed, 1 on a setup error.
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static double now_ns(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec * 1e9 + (double)t.tv_nsec;
}

int main(int argc, char** argv)
{
    long calls = argc > 1 ? atol(argv[1]) : 200000;
    if (calls <= 0)
        calls = 200000;

    // A connected pair on loopback; the accepted end is read and never sent to.
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in addr = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
    socklen_t len = sizeof addr;
    if (listener < 0 || bind(listener, (struct sockaddr*)&addr, sizeof addr) != 0 ||
        getsockname(listener, (struct sockaddr*)&addr, &len) != 0 || listen(listener, 1) != 0) {
        perror("syscall_cost: listen");
        return 1;
    }
    int client = socket(AF_INET, SOCK_STREAM, 0);
    if (client < 0 || connect(client, (struct sockaddr*)&addr, sizeof addr) != 0) {
        perror("syscall_cost: connect");
        return 1;
    }
    int server = accept(listener, NULL, NULL);
    int ep = epoll_create1(0);
    struct epoll_event ev = {.events = EPOLLIN | EPOLLET};
    if (server < 0 || fcntl(server, F_SETFL, O_NONBLOCK) != 0 || ep < 0 ||
        epoll_ctl(ep, EPOLL_CTL_ADD, server, &ev) != 0) {
        perror("syscall_cost: setup");
        return 1;
    }

    char buf[512];
    double t0 = now_ns();
    for (long i = 0; i < calls; i++)
        (void)getppid();
    double t1 = now_ns();
    for (long i = 0; i < calls; i++)
        (void)recv(server, buf, sizeof buf, 0);
    double t2 = now_ns();
    for (long i = 0; i < calls; i++)
        (void)epoll_ctl(ep, EPOLL_CTL_MOD, server, &ev);
    double t3 = now_ns();

    printf("call_ns %.0f recv_empty_ns %.0f epoll_mod_ns %.0f\n", (t1 - t0) / (double)calls, (t2 - t1) / (double)calls,
           (t3 - t2) / (double)calls);
    close(ep);
    close(server);
    close(client);
    close(listener);
    return 0;
}
