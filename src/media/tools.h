// Finding ffmpeg, ffprobe and sibling programs, and starting tools with a pipe.
#pragma once

#include <cstdio>
#include <string>

// The path of the program file to start for a bare name: beside the library, then in the
// working directory, else the bare name. Points into the calling thread's ring of 8 results.
const char* tool_resolve_path(const char* name);

// Starts a tool command ("ffmpeg ...", "ffprobe ...") with a pipe: mode "r" reads its output,
// "w" feeds its input. Null when nothing could be started.
FILE* tool_popen(const char* command, const char* mode);
// Starts a tool command for reading its standard output alone: its standard error is appended
// to the file `log_path` when one is named and can be opened, and goes to the null device
// otherwise. Null when nothing could be started.
FILE* tool_popen_output(const char* command, const char* log_path);
// Closes the stream, waits for the tool and returns its exit code.
int tool_pclose(FILE* stream);
// The same for a stream that feeds a tool ("w"), also handing back the end of what the tool
// printed (its last 64 KiB), so that a caller can see failures the exit code does not show.
int tool_pclose_output(FILE* stream, std::string* output);
