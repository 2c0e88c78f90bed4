// The sections of the demonstration host, one source file each.
#pragma once

void RunListDemo();
void RunTimeGridDemo();
void RunImageDemo();
void RunDoseDemo();
