# Cross-compiles for 64-bit Windows with Debian's mingw-w64 (POSIX thread model: the win32
# model has no std::mutex or std::thread). Tests run through wine.
#
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
#         -DMORVIC_CROSS_PREFIX="$(scripts/install-cross-deps.sh --print-prefix)"
#
# MORVIC_CROSS_PREFIX is the folder scripts/install-cross-deps.sh fills with the Windows builds
# of GoogleTest, libzip, oneDNN and nlohmann-json; without it, that script is asked where it is.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(MORVIC_CROSS_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${MORVIC_CROSS_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MORVIC_CROSS_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${MORVIC_CROSS_TRIPLET}-windres)

if(NOT MORVIC_CROSS_PREFIX AND DEFINED ENV{MORVIC_CROSS_PREFIX})
  set(MORVIC_CROSS_PREFIX $ENV{MORVIC_CROSS_PREFIX})
endif()
if(NOT MORVIC_CROSS_PREFIX)
  execute_process(COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/../scripts/install-cross-deps.sh --print-prefix
    OUTPUT_VARIABLE MORVIC_CROSS_PREFIX OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()
if(NOT IS_DIRECTORY "${MORVIC_CROSS_PREFIX}")
  message(FATAL_ERROR "MORVIC_CROSS_PREFIX (${MORVIC_CROSS_PREFIX}) is not a folder: run scripts/install-cross-deps.sh")
endif()
set(MORVIC_CROSS_PREFIX ${MORVIC_CROSS_PREFIX} CACHE PATH "Windows builds of the dependencies")
# try_compile projects load this file again and need the same prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES MORVIC_CROSS_PREFIX)

# Libraries and headers only from the prefix and the mingw sysroot (zlib lives there);
# programs run during the build are the build machine's own.
set(CMAKE_FIND_ROOT_PATH ${MORVIC_CROSS_PREFIX} /usr/${MORVIC_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config (libzip) reads only the prefix's files, never the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} ${MORVIC_CROSS_PREFIX}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# One self-contained file per program or DLL: the C++, GCC and OpenMP runtimes linked in, so
# the result imports only system DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_USER_MAKE_RULES_OVERRIDE ${CMAKE_CURRENT_LIST_DIR}/mingw-w64-static.cmake)

find_program(MORVIC_WINE NAMES wine wine64 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${MORVIC_WINE})
