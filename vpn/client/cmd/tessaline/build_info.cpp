#include "tessaline/build_config.h"
