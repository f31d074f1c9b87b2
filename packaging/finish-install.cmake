# Run last when the package folder is installed (install(SCRIPT)), with
# KELSA_INSTALL_DIR, KELSA_VERSION, KELSA_RUNTIME_PACKAGES and
# KELSA_README_TEMPLATE set by the install rule before it. It writes two files
# that depend on what was installed:
#
# - README.md, whose one apt-get line names the Debian packages listed in
#   KELSA_RUNTIME_PACKAGES (what the engine needs, the fonts) and the package
#   of every library the installed programs link directly, read from the
#   programs as dpkg-shlibdeps would: their NEEDED entries, the file the
#   linker's cache finds for each, the package that installed that file. A
#   library added to the link is named without anyone remembering to.
# - .kelsa-ocr-files, the files the package brings, one relative path a line:
#   the updater carries over whatever an installed copy holds beyond them.

set(folder "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${KELSA_INSTALL_DIR}")

# The files installed into the folder by this run, from the install's own record.
set(brought ".kelsa-ocr-files")
foreach(file IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
  string(FIND "${file}" "${CMAKE_INSTALL_PREFIX}/${KELSA_INSTALL_DIR}/" at)
  if(at GREATER_EQUAL 0)
    string(LENGTH "${CMAKE_INSTALL_PREFIX}/${KELSA_INSTALL_DIR}/" skip)
    math(EXPR at "${at} + ${skip}")
    string(SUBSTRING "${file}" ${at} -1 relative)
    list(APPEND brought "${relative}")
  endif()
endforeach()
list(APPEND brought "README.md")
list(REMOVE_DUPLICATES brought)
list(SORT brought)
list(JOIN brought "\n" brought_text)
file(WRITE "${folder}/.kelsa-ocr-files" "${brought_text}\n")

# The libraries the programs name.
set(needed "")
foreach(program kelsa-ocr kelsa-ocr-cli)
  execute_process(COMMAND objdump -p "${folder}/${program}" OUTPUT_VARIABLE dump RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "objdump cannot read ${folder}/${program}")
  endif()
  string(REGEX MATCHALL "\n +NEEDED +[^\n]+" entries "${dump}")
  foreach(entry IN LISTS entries)
    string(REGEX REPLACE "^\n +NEEDED +" "" library "${entry}")
    list(APPEND needed "${library}")
  endforeach()
endforeach()
list(REMOVE_DUPLICATES needed)

# Where the linker's cache finds each, as the file dpkg may know under either
# of /lib and /usr/lib (the two are one on a merged /usr).
execute_process(COMMAND ldconfig -p OUTPUT_VARIABLE cache RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "ldconfig -p failed")
endif()
set(paths "")
foreach(library IN LISTS needed)
  string(REGEX REPLACE "([][+.*()^$?|\\\\])" "\\\\\\1" pattern "${library}")
  if(NOT cache MATCHES "\n[ \t]*${pattern} \\(libc6,x86-64[^)]*\\) => ([^\n]+)")
    message(FATAL_ERROR "the linker's cache has no ${library}, which the programs need")
  endif()
  set(path "${CMAKE_MATCH_1}")
  file(REAL_PATH "${path}" real)
  foreach(candidate "${path}" "${real}")
    list(APPEND paths "${candidate}")
    if(candidate MATCHES "^/usr(/.*)$")
      list(APPEND paths "${CMAKE_MATCH_1}")
    else()
      list(APPEND paths "/usr${candidate}")
    endif()
  endforeach()
  set(path_of_${library} "${path}")
endforeach()
list(REMOVE_DUPLICATES paths)

# The package of each file (dpkg -S answers "package[:arch][, …]: path").
execute_process(COMMAND dpkg -S ${paths} OUTPUT_VARIABLE owners ERROR_QUIET)
string(REPLACE "\n" ";" owners "${owners}")
set(libraries "")
foreach(library IN LISTS needed)
  set(owner "")
  foreach(line IN LISTS owners)
    if(line MATCHES "^([^:, ]+)(:[^:, ]+)?(, [^:]+)?: (.+)$")
      set(package "${CMAKE_MATCH_1}")
      get_filename_component(name "${CMAKE_MATCH_4}" NAME)
      get_filename_component(wanted "${path_of_${library}}" NAME)
      file(REAL_PATH "${path_of_${library}}" real)
      get_filename_component(real_name "${real}" NAME)
      if(name STREQUAL wanted OR name STREQUAL real_name)
        set(owner "${package}")
        break()
      endif()
    endif()
  endforeach()
  if(owner STREQUAL "")
    message(FATAL_ERROR "no Debian package installed ${path_of_${library}}, which the programs need")
  endif()
  list(APPEND libraries "${owner}")
endforeach()
list(REMOVE_DUPLICATES libraries)
list(SORT libraries)

set(KELSA_RUNTIME_PACKAGES_LINE ${libraries} ${KELSA_RUNTIME_PACKAGES})
list(REMOVE_DUPLICATES KELSA_RUNTIME_PACKAGES_LINE)
list(JOIN KELSA_RUNTIME_PACKAGES_LINE " " KELSA_RUNTIME_PACKAGES_LINE)
configure_file("${KELSA_README_TEMPLATE}" "${folder}/README.md" @ONLY)
message(STATUS "Installing: ${folder}/README.md (${KELSA_RUNTIME_PACKAGES_LINE})")
