// What the example host needs from the operating system: Ctrl-C as a cancel request, and
// whether its progress line goes to a terminal.
#pragma once

namespace host {

// From now on the first Ctrl-C is recorded (and read with interrupt_requested); a second one
// ends the program at once.
void watch_interrupts();
bool interrupt_requested();

// True when standard error is a terminal.
bool error_is_terminal();

}  // namespace host
