// Sends GET PATH one request at a time over one kept-alive connection.
//
//   keepalive_loop REQUESTS PORT [PATH]
//
// Each request is sent once the whole reply to the one before has come back
// (its head, and as many body bytes as its Content-Length says), so that the
// server does the same work for every request whatever its speed: what
// callgrind counts per request is then the server's own cost. Exits 1 on
// anything but a 200 reply or a connection that ends early.
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

// Reads one whole reply; 0 when it was a 200, -1 otherwise.
static int read_reply(int fd, char* buf, size_t size)
{
    size_t have = 0;
    char* end = NULL;
    while (!end) {
        if (have == size - 1)
            return -1; // a head larger than the buffer: not the reply we wait for
        ssize_t n = recv(fd, buf + have, size - 1 - have, 0);
        if (n <= 0)
            return -1;
        have += (size_t)n;
        buf[have] = 0;
        end = strstr(buf, "\r\n\r\n");
    }
    if (have < 12 || strncmp(buf + 8, " 200", 4) != 0)
        return -1;
    size_t head = (size_t)(end + 4 - buf), length = 0;
    for (char* line = strstr(buf, "\r\n"); line && line < end; line = strstr(line + 2, "\r\n"))
        if (strncasecmp(line + 2, "Content-Length:", 15) == 0)
            length = strtoul(line + 17, NULL, 10);
    // Nothing is pipelined: whatever came after the head is this body.
    for (size_t body = have - head; body < length;) {
        ssize_t n = recv(fd, buf, size - 1, 0);
        if (n <= 0)
            return -1;
        body += (size_t)n;
    }
    return 0;
}

int main(int argc, char** argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: %s REQUESTS PORT [PATH]\n", argv[0]);
        return 2;
    }
    long requests = atol(argv[1]);
    int port = atoi(argv[2]);
    const char* path = argc > 3 ? argv[3] : "/health";

    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons((unsigned short)port)};
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (fd < 0 || connect(fd, (struct sockaddr*)&a, sizeof a) != 0) {
        perror("connect");
        return 1;
    }
    char req[256];
    int len = snprintf(req, sizeof req, "GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n", path, port);
    static char buf[64 * 1024];
    for (long i = 0; i < requests; ++i) {
        if (send(fd, req, (size_t)len, MSG_NOSIGNAL) != len || read_reply(fd, buf, sizeof buf) != 0) {
            fprintf(stderr, "request %ld: no 200 reply\n", i + 1);
            return 1;
        }
    }
    close(fd);
    return 0;
}
