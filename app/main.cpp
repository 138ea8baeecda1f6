/*
 * Hands the command line to RunTarnwick and returns its exit code.
 */
#include "app/window/StartUp.h"

int main(int argc, char** argv) { return tarnwick::RunTarnwick(argc, argv); }
