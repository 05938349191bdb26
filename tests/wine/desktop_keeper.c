/* Holds wine's desktop for as long as the Windows tests run.
 *
 * Under wine the desktop is a process (explorer.exe /desktop) that the first program needing it
 * starts as its own child, and that ends once no program uses the desktop. Started by a child
 * of the library, it would sit in the library's job and be ended with that job while other
 * programs still use the desktop. This program starts it outside any job and stays one of its
 * users until it is ended. Windows itself has no such process, so nothing here is part of the
 * library. */
#include <windows.h>

int main(void) {
  if (GetDesktopWindow() == NULL) return 1;
  Sleep(INFINITE);
  return 0;
}
