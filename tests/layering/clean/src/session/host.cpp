#include "net/socket.h"
#include "session/host.h"
