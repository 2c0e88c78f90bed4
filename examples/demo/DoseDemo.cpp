#include "Demos.h"

void RunDoseDemo() {}
