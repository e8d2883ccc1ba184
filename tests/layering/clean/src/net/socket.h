#pragma once
#include <sys/socket.h>
#include <thread>

#include "proto/frame.h"
