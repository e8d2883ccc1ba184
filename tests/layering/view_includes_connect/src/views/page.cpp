#include "views/page.h"

#include "connect/ui_state.h"
