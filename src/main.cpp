// 澄岚远程: one program that is both viewer and host.

#include <string>
#include <vector>

#include "app/startup.h"
#include "base/allocator.h"

int main(int argc, char** argv) {
  jx::configure_allocator();
  std::vector<std::string> args(argv, argv + argc);
  return jx::run_program(args);
}
