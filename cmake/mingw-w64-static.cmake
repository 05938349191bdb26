# Loaded by cmake/mingw-w64.cmake after CMake's own Windows platform settings, which would
# otherwise prefer import libraries (.dll.a): every library found is the static one, so a
# program links zlib and libgomp in rather than importing DLLs wine and Windows lack.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
