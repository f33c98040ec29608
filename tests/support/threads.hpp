// The number of threads this process has right now, for tests that check a component leaves none
// behind: the kernel's task list on Linux, a snapshot of the system's threads on Windows.
#pragma once

#include <cstddef>

#ifdef _WIN32
#include <windows.h>
// windows.h first: the snapshot's header needs its types.
#include <tlhelp32.h>
#else
#include <filesystem>
#endif

namespace zunt::test_support {

inline size_t thread_count() {
  size_t n = 0;
#ifdef _WIN32
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof(entry);
  const DWORD self = GetCurrentProcessId();
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == self) ++n;
  }
  CloseHandle(snapshot);
#else
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
#endif
  return n;
}

}  // namespace zunt::test_support
