#include "app/run.hpp"

int main() { return pw::app::Run(); }
