// The end-to-end driver: starts alert-feed (optional) and one client program, the client's
// standard output on /dev/null or on a pseudo-terminal that this program drains, and measures
// how long the client takes to take COUNT alerts, the latency from the feed's send to the row
// on the terminal, and the client's resources. Prints one JSON object on stdout.
//
//   pipeline_bench [options] -- CLIENT ARGV...      ({PORT} in ARGV: the feed's port)
//
// Options:
//   --feed PATH          alert-feed binary (none: no feed)
//   --feed-arg ARG       one more argument for alert-feed (repeatable)
//   --count N            alerts the feed sends (and the client must take)
//   --rate R             the feed's rate (alerts/s; default: as fast as it can)
//   --sink null|pty      where the client's standard output goes (standard input is always
//                        the pseudo-terminal; standard error goes with standard output)
//   --done exit|status|quiet|first-frame|reconnects
//        exit:        the client exits by itself (status 0) and the terminal is drained
//        status:      COUNT alerts are shown (pty; see --shown)
//        quiet:       the feed has sent COUNT and the client wrote nothing for 300 ms (null)
//        first-frame: the table's top border has appeared on the terminal (pty)
//        reconnects:  the feed has accepted --reconnects + 1 connections
//   --reconnects N
//   --latency            per-alert latency from the feed's "sent K" to the K-th alert shown
//   --stamps             per-alert latency from the send time stamped in each row ("T" and ten
//                        digits of monotonic microseconds, see ws_burst --stamp) to the first
//                        appearance of that stamp on the terminal
//   --shown frames|status|lines  how shown alerts are counted on the terminal: the monitor's
//                        frames (one per alert after the first, drawn at start), its status line
//                        ("K alerts": needs max_alerts >= COUNT), or one line per alert (a plain
//                        client)
//   --skip K             alerts left out of the latency figures at the start (default 50)
//   --settle S           seconds to wait after done before sampling memory and descriptors
//   --idle S             then measure the client's CPU time over S seconds
//   --timeout S          give up (default 120)
//   --env NAME=VALUE     for the client (repeatable)
//
// Output members: ok, alerts, seconds, rate, cpu_us_per_alert (the client's CPU time, all
// threads, over the alerts), pty_bytes, lat_p50_us, lat_p99_us, lat_p999_us, lat_max_us,
// lat_n, first_frame_ms, rss_kb, rss_anon_kb (private memory), hwm_kb, fds, fds_first,
// idle_cpu_percent, error.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace {

using Clock = std::chrono::steady_clock;

double seconds_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

struct Options {
  std::string feed;
  std::vector<std::string> feed_args;
  unsigned long long count = 0;
  std::string rate = "1000000000";
  std::string sink = "pty";
  std::string done = "exit";
  int reconnects = 0;
  bool latency = false;
  bool stamps = false;
  std::string shown = "frames";
  unsigned long long skip = 50;
  double settle = 0.0;
  double idle = 0.0;
  double timeout = 120.0;
  std::vector<std::string> env;
  std::vector<std::string> client;
};

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr, "pipeline_bench: %s (see the comment at the top of pipeline_bench.cpp)\n", why);
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  int i = 1;
  auto value = [&](const char* name) -> std::string {
    if (i + 1 >= argc) usage(name);
    return argv[++i];
  };
  for (; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--") {
      for (++i; i < argc; ++i) o.client.emplace_back(argv[i]);
      break;
    }
    if (a == "--feed") o.feed = value("--feed");
    else if (a == "--feed-arg") o.feed_args.push_back(value("--feed-arg"));
    else if (a == "--count") o.count = std::stoull(value("--count"));
    else if (a == "--rate") o.rate = value("--rate");
    else if (a == "--sink") o.sink = value("--sink");
    else if (a == "--done") o.done = value("--done");
    else if (a == "--reconnects") o.reconnects = std::stoi(value("--reconnects"));
    else if (a == "--latency") o.latency = true;
    else if (a == "--stamps") o.stamps = true;
    else if (a == "--shown") o.shown = value("--shown");
    else if (a == "--skip") o.skip = std::stoull(value("--skip"));
    else if (a == "--settle") o.settle = std::stod(value("--settle"));
    else if (a == "--idle") o.idle = std::stod(value("--idle"));
    else if (a == "--timeout") o.timeout = std::stod(value("--timeout"));
    else if (a == "--env") o.env.push_back(value("--env"));
    else usage(("unknown option " + a).c_str());
  }
  if (o.client.empty()) usage("no client command");
  return o;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

long status_kb(pid_t pid, const char* field) {
  std::istringstream in(slurp(fmt::format("/proc/{}/status", pid)));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + std::strlen(field) + 1, nullptr, 10);
  }
  return -1;
}

long long write_chars(pid_t pid) {
  std::istringstream in(slurp(fmt::format("/proc/{}/io", pid)));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("wchar:", 0) == 0) return std::strtoll(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

int open_fds(pid_t pid) {
  DIR* d = ::opendir(fmt::format("/proc/{}/fd", pid).c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

// CPU time of every thread of `pid`, in nanoseconds (scheduler accounting).
long long cpu_ns(pid_t pid) {
  DIR* d = ::opendir(fmt::format("/proc/{}/task", pid).c_str());
  if (d == nullptr) return -1;
  long long total = 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    total += std::strtoll(slurp(fmt::format("/proc/{}/task/{}/schedstat", pid, e->d_name)).c_str(),
                          nullptr, 10);
  }
  ::closedir(d);
  return total;
}

std::vector<char*> c_argv(std::vector<std::string>& args) {
  std::vector<char*> out;
  for (auto& a : args) out.push_back(a.data());
  out.push_back(nullptr);
  return out;
}

struct Feed {
  pid_t pid = -1;
  int out = -1;  // its standard output
};

Feed start_feed(const Options& o) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) usage("pipe");
  std::vector<std::string> args{o.feed, "--host", "127.0.0.1", "--port", "0", "--rate", o.rate,
                                "--count", std::to_string(o.count)};
  args.insert(args.end(), o.feed_args.begin(), o.feed_args.end());
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(p[1], STDOUT_FILENO);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDERR_FILENO);
    auto argv = c_argv(args);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(p[1]);
  return Feed{pid, p[0]};
}

// Reads the feed's first line, "listening SCHEME://HOST:PORT"; returns PORT.
std::string feed_port(int fd, std::string& pending) {
  const auto limit = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < limit) {
    const auto nl = pending.find('\n');
    if (nl != std::string::npos) {
      const std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (line.rfind("listening ", 0) == 0) return line.substr(line.rfind(':') + 1);
      continue;
    }
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, 100);
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n > 0) pending.append(buf, static_cast<std::size_t>(n));
  }
  return {};
}

struct Client {
  pid_t pid = -1;
  int master = -1;
};

Client start_client(const Options& o, std::vector<std::string> args) {
  int master = -1;
  int slave = -1;
  winsize ws{};
  ws.ws_row = 60;
  ws.ws_col = 200;
  if (::openpty(&master, &slave, nullptr, nullptr, &ws) != 0) usage("openpty");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    ::ioctl(slave, TIOCSCTTY, 0);
    ::dup2(slave, STDIN_FILENO);
    if (o.sink == "null") {
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
      ::close(null);
    } else {
      ::dup2(slave, STDOUT_FILENO);
      ::dup2(slave, STDERR_FILENO);
    }
    ::close(slave);
    ::close(master);
    ::setenv("TERM", "xterm-256color", 1);
    for (const auto& e : o.env) {
      const auto eq = e.find('=');
      ::setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
    }
    auto argv = c_argv(args);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(slave);
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
  return Client{pid, master};
}

void stop(pid_t pid, int sig) {
  if (pid <= 0) return;
  ::kill(pid, sig);
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const auto idx = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(idx, v.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parse(argc, argv);
  ::signal(SIGPIPE, SIG_IGN);
  std::map<std::string, std::string> out;
  auto put = [&out](const std::string& k, auto v) { out[k] = fmt::format("{}", v); };

  Feed feed;
  std::string feed_pending;
  std::string port;
  if (!o.feed.empty()) {
    feed = start_feed(o);
    port = feed_port(feed.out, feed_pending);
    if (port.empty()) {
      stop(feed.pid, SIGKILL);
      std::printf("{\"ok\":false,\"error\":\"the feed did not start\"}\n");
      return 1;
    }
    ::fcntl(feed.out, F_SETFL, ::fcntl(feed.out, F_GETFL) | O_NONBLOCK);
  }
  std::vector<std::string> args = o.client;
  for (auto& a : args) {
    for (auto at = a.find("{PORT}"); at != std::string::npos; at = a.find("{PORT}")) a.replace(at, 6, port);
  }

  const auto spawned = Clock::now();
  Client client = start_client(o, args);

  // Feed side: "sent K ..." times, connections accepted.
  std::vector<Clock::time_point> sent_at;  // index K-1
  unsigned long long sent = 0;
  int accepted = 0;
  std::optional<Clock::time_point> first_sent;
  // Terminal side.
  std::vector<Clock::time_point> shown_at;  // index K-1: first frame whose status says K alerts
  unsigned long long shown = 0;
  unsigned long long frames = 0;
  std::set<long long> stamps_seen;
  std::vector<double> stamp_lat_us;
  std::string tail;  // the end of the previous terminal read, for matches across reads
  unsigned long long pty_bytes = 0;
  std::optional<Clock::time_point> first_frame;
  // Quiet detection.
  long long last_wchar = -1;
  Clock::time_point last_change = Clock::now();
  int fds_first = -1;
  bool sample_first_fds = false;  // at sample_first_fds_at
  Clock::time_point sample_first_fds_at{};

  bool client_exited = false;
  long long client_cpu_ns = -1;
  int client_status = 0;
  bool pty_eof = false;
  std::optional<Clock::time_point> done_at;
  std::string error;
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(o.timeout));
  if (o.latency) {
    sent_at.reserve(o.count);
    shown_at.reserve(o.count);
  }
  std::vector<char> buf(1 << 16);

  while (!done_at) {
    if (Clock::now() > deadline) {
      error = fmt::format("timed out (sent {}, shown {}, accepted {})", sent, shown, accepted);
      break;
    }
    // The feed's lines are waited for only when each one's time matters; otherwise they are
    // read in batches, once a millisecond, so that this program does not take a core from the
    // feed and the client (the pipe holds thousands of lines).
    const bool each_line = o.latency || o.done == "reconnects";
    pollfd fds[2];
    nfds_t n = 0;
    if (feed.out >= 0 && each_line) fds[n++] = pollfd{feed.out, POLLIN, 0};
    if (!pty_eof) fds[n++] = pollfd{client.master, POLLIN, 0};
    const bool fine = o.done == "quiet" || sample_first_fds || (feed.out >= 0 && !each_line) ||
                      o.done == "exit";
    ::poll(fds, n, fine ? 1 : 20);

    // Feed lines.
    if (feed.out >= 0) {
      for (;;) {
        const ssize_t r = ::read(feed.out, buf.data(), buf.size());
        if (r <= 0) {
          if (r == 0) {
            ::close(feed.out);
            feed.out = -1;
          }
          break;
        }
        const auto now = Clock::now();
        feed_pending.append(buf.data(), static_cast<std::size_t>(r));
        std::size_t start = 0;
        for (auto nl = feed_pending.find('\n'); nl != std::string::npos;
             start = nl + 1, nl = feed_pending.find('\n', start)) {
          const std::string_view line(feed_pending.data() + start, nl - start);
          if (line.rfind("sent ", 0) == 0) {
            const unsigned long long k = std::strtoull(line.data() + 5, nullptr, 10);
            if (k > sent) {
              sent = k;
              if (!first_sent) first_sent = now;
              if (o.latency) {
                while (sent_at.size() < k) sent_at.push_back(now);
              }
            }
          } else if (line == "accepted" || line == "authenticated") {
            ++accepted;
            if (accepted == 1) {
              sample_first_fds = true;
              sample_first_fds_at = now + std::chrono::milliseconds(500);
            }
          }
        }
        feed_pending.erase(0, start);
      }
    }
    if (sample_first_fds && Clock::now() >= sample_first_fds_at) {
      fds_first = open_fds(client.pid);
      sample_first_fds = false;
    }

    // Terminal output.
    if (!pty_eof) {
      for (;;) {
        const ssize_t r = ::read(client.master, buf.data(), buf.size());
        if (r <= 0) {
          if (r == 0 || (errno != EAGAIN && errno != EINTR)) pty_eof = true;  // EIO: slave gone
          break;
        }
        const auto now = Clock::now();
        pty_bytes += static_cast<unsigned long long>(r);
        std::string_view chunk(buf.data(), static_cast<std::size_t>(r));
        std::string joined = tail;
        joined.append(chunk);
        if (!first_frame && joined.find("ALERTS") != std::string::npos) first_frame = now;
        if (o.stamps) {
          const long long now_us =
              std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() %
              10'000'000'000LL;
          for (auto at = joined.find('T'); at != std::string::npos; at = joined.find('T', at + 1)) {
            if (at + 11 > joined.size()) break;
            bool digits = true;
            for (std::size_t i = at + 1; i < at + 11 && digits; ++i) digits = joined[i] >= '0' && joined[i] <= '9';
            if (!digits || at + 11 <= tail.size()) continue;  // not a stamp, or seen in the last read
            const long long stamp = std::strtoll(joined.c_str() + at + 1, nullptr, 10);
            if (!stamps_seen.insert(stamp).second) continue;
            long long d = now_us - stamp;
            if (d < 0) d += 10'000'000'000LL;
            stamp_lat_us.push_back(static_cast<double>(d));
          }
        }
        if (o.shown != "status" && (o.done == "status" || o.latency)) {
          unsigned long long k = shown;
          if (o.shown == "lines") {
            k += static_cast<unsigned long long>(std::count(chunk.begin(), chunk.end(), '\n'));
          } else {
            // A frame starts with the cursor going up, then a blank first line and the border:
            // "ESC[{H}A" CR "ESC[K" LF CR "ESC[K" (the terminal may add a CR before the LF). The
            // blanking at exit has no CR after its LF.
            constexpr std::string_view kUp = "A\r\x1b[K";
            constexpr std::string_view kNext = "\n\r\x1b[K";
            const std::string_view all(joined);
            for (auto at = all.find(kUp); at != std::string_view::npos; at = all.find(kUp, at + 1)) {
              std::size_t next = at + kUp.size();
              if (next < all.size() && all[next] == '\r') ++next;
              if (all.substr(next, kNext.size()) != kNext) continue;
              if (next + kNext.size() <= tail.size()) continue;  // counted with the last read
              if (++frames > 1) ++k;  // the first frame is drawn at start, before any alert
            }
          }
          if (o.latency) {
            while (shown_at.size() < k) shown_at.push_back(now);
          }
          shown = k;
        } else if (o.done == "status" || o.latency) {
          // " - K alerts (" in the status line; K is the number of rows held.
          for (auto at = joined.find(" alerts ("); at != std::string::npos;
               at = joined.find(" alerts (", at + 1)) {
            std::size_t b = at;
            while (b > 0 && joined[b - 1] >= '0' && joined[b - 1] <= '9') --b;
            if (b == at) continue;
            const unsigned long long k = std::strtoull(joined.c_str() + b, nullptr, 10);
            if (k > shown) {
              if (o.latency) {
                while (shown_at.size() < k) shown_at.push_back(now);
              }
              shown = k;
            }
          }
        }
        tail = joined.size() > 64 ? joined.substr(joined.size() - 64) : joined;
      }
    }

    if (!client_exited) {
      int st = 0;
      rusage usage{};
      if (::wait4(client.pid, &st, WNOHANG, &usage) == client.pid) {
        client_exited = true;
        client_status = st;
        client_cpu_ns = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1'000'000'000LL +
                        (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1'000LL;
      }
    }

    const auto now = Clock::now();
    if (o.done == "exit") {
      if (client_exited && (o.sink == "null" || pty_eof)) {
        if (!WIFEXITED(client_status) || WEXITSTATUS(client_status) != 0) {
          error = fmt::format("the client ended with status {}", client_status);
          break;
        }
        done_at = now;
      }
    } else if (o.done == "status") {
      if (shown >= o.count) done_at = now;
    } else if (o.done == "first-frame") {
      if (first_frame) done_at = first_frame;
    } else if (o.done == "reconnects") {
      if (accepted >= o.reconnects + 1) done_at = now;
    } else if (o.done == "quiet") {
      const long long w = write_chars(client.pid);
      if (w != last_wchar) {
        last_wchar = w;
        last_change = now;
      } else if (sent >= o.count && now - last_change > std::chrono::milliseconds(300)) {
        done_at = last_change;
      }
    }
    if (client_exited && !done_at && o.done != "exit" && (pty_eof || o.sink == "null")) {
      error = fmt::format("the client ended early with status {}", client_status);
      break;
    }
  }

  const bool ok = done_at.has_value();
  if (!client_exited) client_cpu_ns = cpu_ns(client.pid);
  put("ok", ok ? "true" : "false");
  if (ok) {
    const auto from = o.feed.empty() ? spawned : first_sent.value_or(spawned);
    const double secs = seconds_between(from, *done_at);
    put("seconds", secs);
    if (o.count > 0) {
      // From the first message sent: COUNT - 1 intervals.
      const double alerts = static_cast<double>(o.feed.empty() ? o.count : o.count - 1);
      put("alerts", o.count);
      put("rate", secs > 0 ? alerts / secs : 0.0);
      if (client_cpu_ns >= 0) {
        put("cpu_us_per_alert", static_cast<double>(client_cpu_ns) / 1e3 / static_cast<double>(o.count));
      }
    }
  }
  put("pty_bytes", pty_bytes);
  if (first_frame) put("first_frame_ms", seconds_between(spawned, *first_frame) * 1000.0);
  if ((o.latency || o.stamps) && ok) {
    std::vector<double> lat;
    if (o.stamps) {
      if (stamp_lat_us.size() > o.skip) lat.assign(stamp_lat_us.begin() + static_cast<long>(o.skip), stamp_lat_us.end());
    } else {
      const std::size_t n = std::min(sent_at.size(), shown_at.size());
      for (std::size_t k = o.skip; k < n; ++k) {
        lat.push_back(std::chrono::duration<double, std::micro>(shown_at[k] - sent_at[k]).count());
      }
    }
    put("lat_n", lat.size());
    put("lat_p50_us", percentile(lat, 0.50));
    put("lat_p99_us", percentile(lat, 0.99));
    put("lat_p999_us", percentile(lat, 0.999));
    put("lat_max_us", lat.empty() ? 0.0 : *std::max_element(lat.begin(), lat.end()));
  }
  if (fds_first >= 0) put("fds_first", fds_first);
  put("accepted", accepted);

  if (ok && !client_exited) {
    // Keep draining the terminal while settling and idling, so the client never blocks.
    auto wait_draining = [&](double secs) {
      const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                            std::chrono::duration<double>(secs));
      while (Clock::now() < until) {
        pollfd p[2]{{client.master, POLLIN, 0}, {feed.out, POLLIN, 0}};
        ::poll(p, feed.out >= 0 ? 2 : 1, 50);
        while (!pty_eof && ::read(client.master, buf.data(), buf.size()) > 0) {
        }
        while (feed.out >= 0 && ::read(feed.out, buf.data(), buf.size()) > 0) {
        }
      }
    };
    wait_draining(o.settle);
    put("rss_kb", status_kb(client.pid, "VmRSS:"));
    put("hwm_kb", status_kb(client.pid, "VmHWM:"));
    put("rss_anon_kb", status_kb(client.pid, "RssAnon:"));
    put("fds", open_fds(client.pid));
    if (o.idle > 0) {
      const long long before = cpu_ns(client.pid);
      const auto t0 = Clock::now();
      wait_draining(o.idle);
      const long long after = cpu_ns(client.pid);
      const double wall = seconds_between(t0, Clock::now());
      put("idle_cpu_percent", static_cast<double>(after - before) / 1e9 / wall * 100.0);
      put("idle_seconds", wall);
    }
  }
  if (!error.empty()) {
    std::string quoted;
    for (char c : error) quoted += (c == '"' || c == '\\') ? ' ' : c;
    out["error"] = "\"" + quoted + "\"";
  }

  if (!client_exited) stop(client.pid, SIGKILL);
  ::close(client.master);
  if (feed.pid > 0) stop(feed.pid, SIGINT);

  std::string json = "{";
  for (const auto& [k, v] : out) {
    if (json.size() > 1) json += ',';
    json += fmt::format("\"{}\":{}", k, v);
  }
  json += "}";
  std::printf("%s\n", json.c_str());
  return ok ? 0 : 1;
}
