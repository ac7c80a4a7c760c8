// The diagnostic driver's entry. The engine calls it once at start-up without arguments; then it only logs
// its entry line and returns 0. A diagnostic program may link its own full driver in place of this entry.
#pragma once

int TestingSuite(int argc, char** argv);
