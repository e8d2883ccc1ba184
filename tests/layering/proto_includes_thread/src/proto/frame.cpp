#include "proto/frame.h"

#include <thread>
