#include "Demos.h"

void RunImageDemo() {}
