#include "alert_monitor_core/safe_open.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace alert_monitor {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "am-safe-open-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

void write_all(int fd, const std::string& text) {
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

// A user id nobody on this machine has, so that a file given to it is someone else's.
uid_t unused_uid() {
  for (uid_t uid = 64000; uid < 65000; ++uid) {
    if (::getpwuid(uid) == nullptr) return uid;
  }
  return 65534;
}

TEST(OpenForAppend, CreatesAPrivateFileAndAppendsToItLater) {
  TempDir dir;
  const fs::path path = dir.path / "new.log";
  const mode_t old_mask = ::umask(0);  // the mode is the opener's, not a lenient umask's
  auto opened = open_for_append(path);
  ::umask(old_mask);
  ASSERT_TRUE(opened) << opened.error().chain().back();
  write_all(*opened, "one\n");
  ::close(*opened);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // Later opens append, never truncate, and leave a mode the user chose; writes block again.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  opened = open_for_append(path);
  ASSERT_TRUE(opened) << opened.error().chain().back();
  EXPECT_EQ(::fcntl(*opened, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(*opened, F_GETFD) & FD_CLOEXEC, 0);
  write_all(*opened, "two\n");
  ::close(*opened);
  EXPECT_EQ(file_text(path), "one\ntwo\n");
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// What may be planted under the name in a shared directory is refused, with the name and the
// reason, and nothing is written through it.
TEST(OpenForAppend, RefusesWhatIsNotAPlainFileOfTheUsers) {
  TempDir dir;
  const fs::path victim = dir.path / "victim";
  const std::string victim_text = "export PATH=/usr/bin\n";
  struct Case {
    const char* name;
    std::function<bool(const fs::path&)> plant;  // false: cannot be set up here
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"symbolic link to a file of the user's",
       [&](const fs::path& p) {
         fs::create_symlink(victim, p);
         return true;
       },
       "is a symbolic link"},
      {"dangling symbolic link",
       [&](const fs::path& p) {
         fs::create_symlink(dir.path / "nowhere", p);
         return true;
       },
       "is a symbolic link"},
      {"second name of a file of the user's",
       [&](const fs::path& p) {
         fs::create_hard_link(victim, p);
         return true;
       },
       "has 2 links"},
      {"FIFO without a reader", [](const fs::path& p) { return ::mkfifo(p.c_str(), 0600) == 0; },
       "is not a regular file"},
      {"directory", [](const fs::path& p) { return fs::create_directory(p); },
       "is not a regular file"},
      {"file another user created for everyone to write",
       [](const fs::path& p) {
         if (::geteuid() != 0) return false;  // only root can give a file away
         std::ofstream(p) << "someone else's\n";
         return ::chmod(p.c_str(), 0666) == 0 && ::chown(p.c_str(), unused_uid(), 0) == 0;
       },
       "is not owned by you"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(victim, std::ios::binary | std::ios::trunc) << victim_text;
    const fs::path path = dir.path / "shared.log";
    fs::remove_all(path);
    if (!c.plant(path)) continue;
    auto opened = open_for_append(path);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().chain(),
              (std::vector<std::string>{"cannot open " + path.string(), c.reason}));
    EXPECT_EQ(file_text(victim), victim_text);
    EXPECT_FALSE(fs::exists(dir.path / "nowhere"));
    fs::remove_all(path);
  }
}

// A FIFO with a reader opens at once without blocking, and is refused all the same.
TEST(OpenForAppend, RefusesAFifoWithAReaderWithoutWriting) {
  TempDir dir;
  const fs::path path = dir.path / "fifo";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  const int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  auto opened = open_for_append(path);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().chain().back(), "is not a regular file");
  char byte;
  EXPECT_LE(::read(reader, &byte, 1), 0);
  ::close(reader);
}

TEST(OpenForAppend, AMissingDirectoryGivesTheSystemsReason) {
  TempDir dir;
  const fs::path path = dir.path / "missing" / "r.jsonl";
  auto opened = open_for_append(path);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().chain(), (std::vector<std::string>{"cannot open " + path.string(),
                                                              "No such file or directory"}));
}

}  // namespace
}  // namespace alert_monitor
