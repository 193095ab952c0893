/*
 * Entry point: tunes the allocator, then returns cli_main's exit status.
 */
#include "cli/cli.h"
#include "engine/util/allocator.h"

int main(int argc, char** argv) {
  kavri::tune_allocator_for_transfers();
  return kavri::cli::cli_main(argc, argv);
}
