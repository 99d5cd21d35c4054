/*
 * Passes the command line and argv[0] to e2e::main and exits with its result.
 */
#include "fixture.h"

int main(int argc, char **argv) { return e2e::main(argc, argv, argv[0]); }
