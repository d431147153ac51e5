// placeholder: being written
#include "os2/doscalls.h"
