// 澄岚远程: one program that is both viewer and host.

#include <malloc.h>

#include <string>
#include <vector>

#include "app/startup.h"

int main(int argc, char** argv) {
  // One allocation arena for every thread: the session's threads hand whole pictures to each
  // other, and a picture freed by one thread is then reused by the next allocation of any
  // thread instead of staying resident in an arena of its own.
  mallopt(M_ARENA_MAX, 1);
  std::vector<std::string> args(argv, argv + argc);
  return jx::run_program(args);
}
