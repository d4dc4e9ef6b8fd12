// The desktop app's entry: everything happens in run().
#include "shell/app.h"

int main(int argc, char** argv) { return vornitel::shell::run(argc, argv); }
