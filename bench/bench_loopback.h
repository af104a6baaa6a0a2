/*
 * bench_loopback.h: a connected TCP pair on 127.0.0.1 for the benchmarks that move bytes over
 * loopback: the sending end with TCP_NODELAY, both ends non-blocking.
 */
#ifndef BENCH_LOOPBACK_H
#define BENCH_LOOPBACK_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace korbench {

/* *client_p connects to *server_p; -1 in both when the pair cannot be made. */
inline void loopbackPair(int *client_p, int *server_p)
{
  *client_p = *server_p = -1;
  int l = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  if (bind(l, (sockaddr *)&a, sizeof(a)) != 0 || listen(l, 1) != 0 || getsockname(l, (sockaddr *)&a, &len) != 0) {
    close(l);
    return;
  }
  int client = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(client, (sockaddr *)&a, sizeof(a)) != 0) {
    close(client);
    close(l);
    return;
  }
  int server = accept(l, nullptr, nullptr);
  close(l);
  int one = 1;
  setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  fcntl(client, F_SETFL, fcntl(client, F_GETFL) | O_NONBLOCK);
  fcntl(server, F_SETFL, fcntl(server, F_GETFL) | O_NONBLOCK);
  *client_p = client;
  *server_p = server;
}

} // namespace korbench

#endif /* BENCH_LOOPBACK_H */
