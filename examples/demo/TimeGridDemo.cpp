#include "Demos.h"

void RunTimeGridDemo() {}
