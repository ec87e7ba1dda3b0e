#include "tests/uitest/uitest.h"

int main(int argc, char** argv) {
  return tessaline::uitest::run(argc, argv, {.trayHost = true});
}
