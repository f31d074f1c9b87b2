# ccache for every compile of a tree, when the machine has it: the main tree,
# the sanitizer trees and the fuzz targets include this before project().
# KELSA_CCACHE_BASE is the checkout's root, so that the keys hold wherever the
# checkout lies; for the same reason the build folder's own path is left out
# of the keys (CCACHE_NOHASHDIR), which only costs the debugger the folder a
# reused object was first compiled in: its paths are relative to the root.
# The precompiled headers are cacheable only with the sloppiness below: no
# unit reads __TIME__ or __DATE__, none defines a macro before its
# precompiled header (CMake puts it first with -include), and the .gch a tree
# has just made is newer than the compile start, which ccache would otherwise
# take for a header edited during the build.
get_filename_component(KELSA_CCACHE_BASE "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
find_program(KELSA_CCACHE ccache)
if(KELSA_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(kelsa_ccache_launcher ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${KELSA_CCACHE_BASE} CCACHE_NOHASHDIR=true
    CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime ${KELSA_CCACHE})
  set(CMAKE_C_COMPILER_LAUNCHER ${kelsa_ccache_launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${kelsa_ccache_launcher})
endif()
