#include "cli/cli.h"

int main(int argc, char** argv) { return kavri::cli::cli_main(argc, argv); }
