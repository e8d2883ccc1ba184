#pragma once
#include "base/text.h"
#include "proto/frame.h"
