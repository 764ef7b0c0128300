#include "alert_monitor_core/safe_open.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <fmt/format.h>

namespace alert_monitor {

namespace {

// Why the file found at `path` was not opened, after open(2) failed with `err`: what lies there
// when that explains it (O_NOFOLLOW reports a link as ELOOP, a FIFO without a reader as ENXIO),
// the system's text otherwise.
std::string open_failure(const std::filesystem::path& path, int err) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) return "is a symbolic link";
    if (!S_ISREG(st.st_mode)) return "is not a regular file";
  }
  return std::strerror(err);
}

// Why the opened file is not one to write to, or empty when it is.
std::string refusal(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return "is not a regular file";
  if (st.st_uid != ::geteuid() && st.st_uid != 0) return "is not owned by you";
  if (st.st_nlink != 1) return fmt::format("has {} links", st.st_nlink);
  return {};
}

}  // namespace

Result<int> open_for_append(const std::filesystem::path& path) {
  const auto refused = [&path](std::string reason) {
    return tl::unexpected(
        Error(std::move(reason)).context(fmt::format("cannot open {}", path.string())));
  };
  int fd;
  do {
    fd = ::open(path.c_str(),
                O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return refused(open_failure(path, errno));

  struct stat st {};
  std::string reason = ::fstat(fd, &st) == 0 ? refusal(st) : std::strerror(errno);
  if (reason.empty()) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) reason = std::strerror(errno);
  }
  if (!reason.empty()) {
    ::close(fd);
    return refused(std::move(reason));
  }
  return fd;
}

}  // namespace alert_monitor
