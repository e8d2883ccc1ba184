#include "views/page.h"

#include <imgui.h>

#include "base/text.h"
#include "proto/frame.h"
// #include "connect/net_task.h" stays a comment
/* A block comment naming
#include "session/host.h"
is no include either. */
