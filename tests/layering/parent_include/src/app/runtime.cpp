#include "app/runtime.h"

#include "../connect/net_task.h"
