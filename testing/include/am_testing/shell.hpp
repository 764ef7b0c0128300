// Shell commands and environment variables for the tests.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace am_testing {

// The value of an environment variable; empty when it is not set.
inline std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string{} : std::string{v};
}

struct Shell {
  int status = -1;
  std::string out;  // standard output and standard error
};

// Runs `command` through /bin/sh and collects what it prints.
inline Shell shell(const std::string& command) {
  Shell r;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  r.status = ::pclose(p);
  return r;
}

}  // namespace am_testing
