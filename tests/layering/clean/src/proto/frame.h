#pragma once
#include <arpa/inet.h>

#include "base/text.h"
#include "proto/wire.h"
