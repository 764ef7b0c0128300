// Small helpers for reading what a test captured.
#pragma once

#include <string>
#include <vector>

namespace am_testing {

// The lines of `text`, without their line feeds; a last line without one counts too.
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

}  // namespace am_testing
