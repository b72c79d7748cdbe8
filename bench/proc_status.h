// The process's own figures from /proc/self/status, for the benchmarks that report memory.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>

namespace tavro::bench {

// A "kB" field of /proc/self/status ("VmRSS:", "VmHWM:", ...); 0 when it is missing.
inline int64_t StatusKiB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key)) return std::stoll(line.substr(std::strlen(key)));
  }
  return 0;
}

// Starts the process's peak resident size (VmHWM) again from its present size.
inline void ResetPeakRSS() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace tavro::bench
