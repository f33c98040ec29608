#include <cstdio>

int main() {
  std::fputs("zunt-sync 0.11.4\n", stdout);
  return 0;
}
