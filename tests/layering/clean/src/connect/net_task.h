#pragma once
#include "signal/node_link.h"
