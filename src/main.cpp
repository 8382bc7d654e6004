#include "app/run.hpp"

int main(int argc, char** argv) { return pw::app::Run(argc, argv); }
