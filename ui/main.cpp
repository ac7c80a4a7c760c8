/*
 * Passes the command line to QuarryboxMain and returns its result as exit code.
 */
#include "AppStartup.h"

int main(int argc, char** argv) { return QuarryboxMain(argc, argv); }
