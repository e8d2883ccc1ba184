#include "store/trust.h"

#include "crypto/sha256.h"
#include "session/host.h"
