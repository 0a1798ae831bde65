#include "config/u_text.h"
