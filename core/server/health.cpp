#include "core/server/server.h"
