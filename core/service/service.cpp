#include "core/service/service.h"
