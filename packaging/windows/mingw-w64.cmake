# Cross-builds the programs for 64-bit Windows with Debian's mingw-w64 (posix threads), against
# the libraries packaging/windows/deps/build-deps.sh built. scripts/build-windows passes
# -DVARNIK_WINDOWS_DEPS=<the prefix that script printed>.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

# The toolchain file is read again for every check CMake compiles: hand the prefix on.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VARNIK_WINDOWS_DEPS)
if(NOT VARNIK_WINDOWS_DEPS)
  set(VARNIK_WINDOWS_DEPS $ENV{VARNIK_WINDOWS_DEPS})
endif()

set(CMAKE_FIND_ROOT_PATH ${VARNIK_WINDOWS_DEPS} /usr/x86_64-w64-mingw32)
set(CMAKE_PREFIX_PATH ${VARNIK_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(OPENSSL_ROOT_DIR ${VARNIK_WINDOWS_DEPS})
set(OPENSSL_USE_STATIC_LIBS TRUE)

# pkg-config looks only at the Windows libraries, and names their own dependencies too, as the
# libraries are static.
set(ENV{PKG_CONFIG_LIBDIR} ${VARNIK_WINDOWS_DEPS}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(PKG_CONFIG_ARGN --static)

# The C and C++ run-time libraries go into each program, so only libcurl's DLL lies beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# CTest runs the Windows test programs under Wine (scripts/test-windows sets up its prefix),
# through a runner that keeps Wine's own helper processes off CTest's pipes.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-test-run)
