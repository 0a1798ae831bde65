#include "config/u_ini.h"
