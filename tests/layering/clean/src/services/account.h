#pragma once
#include "connect/net_task.h"
