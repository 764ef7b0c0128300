// The output ceiling: COUNT frames of BYTES bytes written to standard output, one write(2)
// each, as the display writes its frames. When standard input is a terminal it is put in raw
// mode first, as the monitor does, so the terminal's output processing is the same. With RATE,
// one frame every 1/RATE s (a late frame at once): what drawing alerts that arrive one at a
// time costs a program that does nothing else.
//
//   frame_writer COUNT BYTES [LINES [RATE]]   (LINES per frame: 10, the default region's height)
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc < 3 || argc > 5) {
    std::fprintf(stderr, "usage: frame_writer COUNT BYTES [LINES [RATE]]\n");
    return 2;
  }
  const unsigned long long count = std::strtoull(argv[1], nullptr, 10);
  const std::size_t bytes = std::strtoull(argv[2], nullptr, 10);
  const std::size_t lines = argc >= 4 ? std::strtoull(argv[3], nullptr, 10) : 10;
  const double rate = argc == 5 ? std::strtod(argv[4], nullptr) : 0.0;
  const long long step_ns = rate > 0 ? static_cast<long long>(1e9 / rate) : 0;
  if (::isatty(STDIN_FILENO) == 1) {
    // The monitor's raw mode: no line editing, echo or signals, no output processing.
    termios t{};
    if (::tcgetattr(STDIN_FILENO, &t) == 0) {
      t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | IEXTEN | ISIG);
      t.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL);
      t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
      ::tcsetattr(STDIN_FILENO, TCSANOW, &t);
    }
  }
  // LINES lines, each from a carriage return to a line feed, like the table's lines.
  std::string frame(bytes, 'x');
  const std::size_t line = std::max<std::size_t>(2, bytes / lines);
  for (std::size_t i = 0; i + line <= bytes; i += line) {
    frame[i] = '\r';
    frame[i + line - 1] = '\n';
  }
  timespec due{};
  ::clock_gettime(CLOCK_MONOTONIC, &due);
  for (unsigned long long i = 0; i < count; ++i) {
    if (step_ns > 0) {
      const long long ns = due.tv_nsec + step_ns;
      due.tv_sec += static_cast<time_t>(ns / 1000000000);
      due.tv_nsec = static_cast<long>(ns % 1000000000);
      while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr) == EINTR) {
      }
    }
    std::string_view rest = frame;
    while (!rest.empty()) {
      const ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return 1;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  return 0;
}
