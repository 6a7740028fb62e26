// One HTTP/1.0 request and the status line of its answer: no more of HTTP than that.
#include "server/health_check.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

int check_health(const service_settings& settings) {
  sockaddr_storage address = settings.address;
  if (address.ss_family == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    if (v4->sin_addr.s_addr == htonl(INADDR_ANY)) v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    if (IN6_IS_ADDR_UNSPECIFIED(&v6->sin6_addr)) v6->sin6_addr = in6addr_loopback;
  }
  const int fd = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    std::fprintf(stderr, "rizuzov-server: health check: socket: %s\n", std::strerror(errno));
    return 1;
  }
  // A server that accepts and never answers must not hold the check up.
  const timeval limit{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  const char request[] = "GET /healthz HTTP/1.0\r\nHost: localhost\r\n\r\n";
  char answer[64] = {};
  std::size_t got = 0;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), settings.address_length) != 0 ||
      send(fd, request, sizeof request - 1, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof request - 1)) {
    std::fprintf(stderr, "rizuzov-server: health check: %s\n", std::strerror(errno));
    close(fd);
    return 1;
  }
  while (got < sizeof answer - 1) {
    const ssize_t n = recv(fd, answer + got, sizeof answer - 1 - got, 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  close(fd);
  // "HTTP/1.x 200 ": the status code is the second word of the status line.
  const bool healthy = got >= 13 && std::strncmp(answer, "HTTP/1.", 7) == 0 && std::strncmp(answer + 8, " 200 ", 5) == 0;
  if (!healthy && got == 0) {
    std::fprintf(stderr, "rizuzov-server: health check: no answer\n");
  } else if (!healthy) {
    // The status line, or what came of it.
    const std::size_t line = std::strcspn(answer, "\r\n");
    std::fprintf(stderr, "rizuzov-server: health check: %.*s\n", static_cast<int>(line), answer);
  }
  return healthy ? 0 : 1;
}
