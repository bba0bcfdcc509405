#include "cmd/legacy/tray_menu.h"
