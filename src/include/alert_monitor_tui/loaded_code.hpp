// Pages of the program and its shared libraries that loading brought in and running does not
// need.
#pragma once

#include <cstddef>

namespace alert_monitor {

// Lets go of the file pages mapped into the process for the read-only parts of every loaded
// object (code, read-only data, symbol and relocation tables): the dynamic loader reads all of
// the tables while it links the program, and the kernel maps the neighbours of every page read.
// Those pages are clean copies of the files, shared with the page cache, so nothing is lost:
// what is used again is mapped again from the cache on first touch. Memory that was ever
// written (relocated data, variables, heap) is never touched. Skipped under a debugger, whose
// breakpoints live in copies of code pages. Returns the bytes released (0 when skipped).
std::size_t release_loaded_file_pages();

}  // namespace alert_monitor
