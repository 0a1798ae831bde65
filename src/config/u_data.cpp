#include "config/u_data.h"
