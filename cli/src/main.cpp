// The zunt-sync program; everything but this entry lives in the zunt_cli library.

#include "program.hpp"

#ifdef _WIN32
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <string>
#include <vector>

#include "base/win32.hpp"

// The arguments as the user typed them, in UTF-8: the narrow ones the C runtime hands to main are
// in the ANSI code page, which can't hold every name.
int main() {
  int argc = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (wide == nullptr) return zunt::cli::kExitFault;
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.push_back(zunt::base::from_wide(wide[i]));
  LocalFree(wide);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return zunt::cli::program_main(argc, argv.data());
}
#else
int main(int argc, char** argv) { return zunt::cli::program_main(argc, argv); }
#endif
