#include "views/page.h"

#include "base/text.h"
#include "services/account.h"
