// openclose: times opening and closing a file, the unit cost of the
// viewers' backward line scan, which reopens the listing for every step.
//
//   openclose FILE [N]   opens and closes FILE N times (default 20000) and
//                        prints the mean cost of one open+close in
//                        microseconds.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: openclose FILE [N]\n");
    return 2;
  }
  long n = 20000;
  if (argc == 3) {
    char* end = nullptr;
    n = std::strtol(argv[2], &end, 10);
    if (!end || *end != '\0' || n <= 0) {
      std::fprintf(stderr, "openclose: bad count %s\n", argv[2]);
      return 2;
    }
  }
  auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < n; ++i) {
    int fd = ::open(argv[1], O_RDONLY);
    if (fd < 0) {
      std::perror(argv[1]);
      return 1;
    }
    ::close(fd);
  }
  auto stop = std::chrono::steady_clock::now();
  double us = std::chrono::duration<double, std::micro>(stop - start).count() / static_cast<double>(n);
  std::printf("%.3f\n", us);
  return 0;
}
