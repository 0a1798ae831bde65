#include "config/u_log.h"
