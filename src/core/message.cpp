// The one helper that writes a message into a caller's buffer.
#include "core/message.h"

#include <cstring>

void message_write(char* buffer, uint64_t size, const char* message) {
  if (buffer == nullptr || size == 0) return;
  text_copy(buffer, size, message);
}

void text_copy(char* field, size_t capacity, const char* text) {
  if (field == nullptr || capacity == 0) return;
  size_t n = text ? strnlen(text, capacity - 1) : 0;
  if (n > 0) std::memcpy(field, text, n);
  field[n] = '\0';
}
