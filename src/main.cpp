#include "app/commands.hpp"

int main(int argc, char** argv) { return pw::app::RunCommand(argc, argv); }
