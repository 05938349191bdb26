// Writing one message into a caller's error buffer: the rule every internal function follows.
#pragma once

#include <cstddef>
#include <cstdint>

// Copies `message` into `buffer`, cut to `size` - 1 characters and terminated. Writes
// nothing for a null buffer or a size of 0; a null message counts as empty.
void message_write(char* buffer, uint64_t size, const char* message);

// Copies `text` into a fixed field of `capacity` bytes, cut to capacity - 1 and terminated.
void text_copy(char* field, size_t capacity, const char* text);
