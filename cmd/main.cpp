#include "cmd/cmd.h"

int main(int argc, char** argv) { return quirn::cmd::Main(argc, argv); }
