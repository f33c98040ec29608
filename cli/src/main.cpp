// The zunt-sync program; everything but this entry lives in the zunt_cli library.

#include "program.hpp"

int main(int argc, char** argv) { return zunt::cli::program_main(argc, argv); }
