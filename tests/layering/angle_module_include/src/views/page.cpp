#include "views/page.h"

#include <imgui.h>
#include <connect/net_task.h>
