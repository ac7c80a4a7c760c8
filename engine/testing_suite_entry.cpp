#include "testing_suite.h"

#include "kxlog.h"

// Weak, so the command-line diagnostic program can bring the driver with its modes.
__attribute__((weak)) int TestingSuite(int argc, char** argv) {
    DBG(20, "enter TestingSuite, argc=%d\n", argc);
    if (!argv) return 0;
    DBG(30, "this program has no diagnostic modes\n");
    return 0;
}
