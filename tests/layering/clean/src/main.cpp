#include "app/runtime.h"
