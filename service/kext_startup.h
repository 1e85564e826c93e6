#pragma once

#include <string>

// Copies a file or a whole bundle (recursively, with its data and extended
// attributes): 0, or -1 (logged). The flag is not used.
int copyFile(const std::string &from, const std::string &to, bool);

// The start-up's step for the kernel extension: loads the installed bundle
// (an older first-generation bundle in the product folder wins; else the
// current one, installed from the application bundle when missing or older)
// and removes the virtual disks an earlier run left in it. Every failure is
// logged and the start-up goes on.
void prepareKernelExtension(const std::string &workingSpace);
