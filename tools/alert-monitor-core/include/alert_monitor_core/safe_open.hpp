// Opening the files the monitor writes (the log, the recording). They may live in a directory
// every user can write to, such as /tmp, so what is found under the name is not trusted: a
// link is never followed, and only a plain file of the user's (or root's) with no other name is
// written to. Opening never waits: a FIFO without a reader is refused at once, not waited on.
#pragma once

#include <filesystem>

#include "alert_monitor_core/error.hpp"

namespace alert_monitor {

// Opens `path` for appending (close-on-exec, blocking writes), creating it with mode 0600 when
// it does not exist; an existing file keeps its mode. The descriptor is the caller's to close.
// A refusal is the error "cannot open PATH" with the reason beneath it: the system's error text,
// or "is a symbolic link", "is not a regular file", "is not owned by you", "has N links".
Result<int> open_for_append(const std::filesystem::path& path);

}  // namespace alert_monitor
