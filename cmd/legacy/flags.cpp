#include "cmd/legacy/flags.h"
