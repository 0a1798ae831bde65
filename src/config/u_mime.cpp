#include "config/u_mime.h"
