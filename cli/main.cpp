#include "cli/CliRun.h"
#include "cli/Station.h"

int main(int argc, char** argv) {
    if (tarnwick::cli::IsStation(argc, argv)) return tarnwick::cli::StationMain(argc, argv);
    return tarnwick::cli::RunCli(argc, argv);
}
