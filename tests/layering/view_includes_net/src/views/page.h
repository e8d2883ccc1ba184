#pragma once

#include "base/text.h"
#include "net/socket.h"
