#pragma once
#include "session/host.h"
