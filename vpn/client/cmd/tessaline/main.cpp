#include "vpn/client/cmd/tessaline/process_entry.h"

int main(int argc, char** argv) { return tessaline::processMain(argc, argv); }
