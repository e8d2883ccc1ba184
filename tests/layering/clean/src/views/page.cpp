#include "views/page.h"

#include <GLFW/glfw3.h>
#include <imgui.h>

#include "base/text.h"
#include "model/records.h"
#include "proto/frame.h"
// #include "connect/net_task.h" stays a comment
/* A block comment naming
#include "session/host.h"
is no include either. */
