#include "plugins/fake/fake.h"
