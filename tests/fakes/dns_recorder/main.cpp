// A resolver on a loopback address that refuses every query and records it:
// the test run names it as its only resolver, so any test that looks a name
// up outside /etc/hosts shows up in the record instead of leaving the machine.
//
//   rigkit-dns-recorder ADDRESS RECORD
//
// Binds ADDRESS port 53 (UDP), then creates RECORD (the sign that it is
// ready) and appends one line per query: the query's bytes with every byte
// that is not a printable letter shown as '.', which reads as the name
// asked for ("..nowhere.invalid....."). Runs until a signal ends it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s ADDRESS RECORD\n", argv[0]);
    return 2;
  }
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(53);
  if (fd < 0 || ::inet_pton(AF_INET, argv[1], &addr.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::fprintf(stderr, "rigkit-dns-recorder: cannot listen on %s:53: %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  int record = ::open(argv[2], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (record < 0) {
    std::fprintf(stderr, "rigkit-dns-recorder: %s: %s\n", argv[2], std::strerror(errno));
    return 1;
  }
  unsigned char buf[4096];
  for (;;) {
    sockaddr_in peer{};
    socklen_t peerLen = sizeof peer;
    ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&peer), &peerLen);
    if (n < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    std::string line = "query:";
    for (ssize_t i = 12; i < n; ++i) {
      const unsigned char c = buf[i];
      line += (c >= 0x21 && c < 0x7f && c != '.') ? static_cast<char>(c) : '.';
    }
    line += '\n';
    if (::write(record, line.data(), line.size()) < 0) return 1;
    // The query itself comes back as a refusal (answer bit set, REFUSED), so
    // the resolver library gives up at once instead of waiting.
    if (n >= 12) {
      buf[2] |= 0x80;
      buf[3] = static_cast<unsigned char>((buf[3] & 0xf0) | 5);
      ::sendto(fd, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&peer), peerLen);
    }
  }
}
