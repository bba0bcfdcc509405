#include "plugins/clinic/clinic.h"
