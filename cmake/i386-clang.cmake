# SPDX-License-Identifier: GPL-2.0-or-later
# Toolchain for 32-bit x86 with clang, using the host's multilib C++ library.
set(VELKORN_I386_CLANG ON)
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
include(${CMAKE_CURRENT_LIST_DIR}/i386.cmake)
