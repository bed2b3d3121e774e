// The start-up baseline: a plain dynamically linked C++ hello world.
#include <iostream>

int main() {
  std::cout << "hello\n";
  return 0;
}
