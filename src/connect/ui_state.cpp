#include "connect/ui_state.h"
