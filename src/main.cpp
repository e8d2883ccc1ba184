// The 澄岚远程 program. For now it records its start and exits; the application shell grows here.
#include "base/log.h"

int main() {
  jx::log_line_timestamped("=== 程序启动 ===");
  return 0;
}
