#include "ui/u_main.h"
