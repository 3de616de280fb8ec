// Stays alive for a minute, or until it is ended: a stand-in for a program the tests look for.
#include <windows.h>

int main() {
  Sleep(60000);
  return 0;
}
