#include "alert_monitor_tui/loaded_code.hpp"

#include <elf.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace alert_monitor {
namespace {

// True when a debugger (or any tracer) is attached: its breakpoints are written into private
// copies of code pages, which releasing the pages would throw away.
bool traced() {
  std::FILE* status = std::fopen("/proc/self/status", "re");
  if (status == nullptr) return true;  // cannot tell: leave everything as it is
  char line[256];
  bool found = false;
  long tracer = 1;
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::strncmp(line, "TracerPid:", 10) == 0) {
      found = std::sscanf(line + 10, "%ld", &tracer) == 1;
      break;
    }
  }
  std::fclose(status);
  return !found || tracer != 0;
}

// An object whose code the loader writes into while relocating it.
bool has_text_relocations(const dl_phdr_info& info) {
  for (ElfW(Half) i = 0; i < info.dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info.dlpi_phdr[i];
    if (ph.p_type != PT_DYNAMIC) continue;
    const auto* dyn = reinterpret_cast<const ElfW(Dyn)*>(info.dlpi_addr + ph.p_vaddr);
    for (; dyn->d_tag != DT_NULL; ++dyn) {
      if (dyn->d_tag == DT_TEXTREL) return true;
      if (dyn->d_tag == DT_FLAGS && (dyn->d_un.d_val & DF_TEXTREL) != 0) return true;
    }
  }
  return false;
}

int release_object(dl_phdr_info* info, std::size_t, void* data) {
  auto& released = *static_cast<std::size_t*>(data);
  const std::string_view name = info->dlpi_name != nullptr ? info->dlpi_name : "";
  // The kernel's own object is no file.
  if (name.starts_with("linux-vdso") || name.starts_with("linux-gate")) return 0;
  if (has_text_relocations(*info)) return 0;
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    // Writable segments hold relocated data and variables (the read-only-after-relocation part
    // included): never released.
    if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W) != 0) continue;
    // Whole pages inside the segment only.
    const std::uintptr_t start = (info->dlpi_addr + ph.p_vaddr + page - 1) & ~(page - 1);
    const std::uintptr_t end = (info->dlpi_addr + ph.p_vaddr + ph.p_filesz) & ~(page - 1);
    if (end <= start) continue;
    if (::madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED) == 0) {
      released += end - start;
    }
  }
  return 0;
}

}  // namespace

std::size_t release_loaded_file_pages() {
  if (traced()) return 0;
  std::size_t released = 0;
  dl_iterate_phdr(&release_object, &released);
  return released;
}

}  // namespace alert_monitor
