// Tests of Windows behaviour that Wine does not have (recursive change notification, reparse-point
// links, case-only renames, IFileOperation, DPAPI's tamper detection, volume serials) run on real
// Windows only: under Wine they are skipped with the reason, never faked.
//
//   TEST(WatcherTest, ReportsChangesInSubfolders) {
//     ZUNT_REAL_WINDOWS_ONLY("Wine does not report changes in subfolders");
//     ...
#pragma once

#ifdef _WIN32
#include <windows.h>
#endif

#include <gtest/gtest.h>

namespace zunt::test_support {

// True when the program runs under Wine, whose ntdll has an export of its own for its version.
inline bool under_wine() {
#ifdef _WIN32
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

}  // namespace zunt::test_support

#define ZUNT_REAL_WINDOWS_ONLY(reason) \
  if (::zunt::test_support::under_wine()) GTEST_SKIP() << "real Windows only: " << (reason)
