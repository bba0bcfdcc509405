#include "platform/service_manager.h"
