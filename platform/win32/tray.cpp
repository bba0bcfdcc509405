#include "platform/tray.h"
