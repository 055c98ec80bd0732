# Start-up layout of the release programs.
#
# Every run of a program, even `--help` or `version`, executes the same few
# hundred functions: static initialisation, argument parsing, the
# environment and its files, output. Where the linker puts them by default
# they are spread over the whole text, and every 64 KB window of it that a
# run touches costs a page fault on the way in (15-45 us on a VM), which is a
# large part of what starting a program costs. So release programs are built
# with one section per function, and their link puts the functions listed in
# startup_order.txt, in that order, in an output section of their own in
# front of the rest of the text: a start touches a few windows instead of
# one in every other.
#
# The linker script only inserts that output section into the default
# layout, so PIE, RELRO and the packed relative relocations stay as they
# are. A listed name that no longer exists matches nothing: a stale list
# costs start-up time, never the build. The test (sanitizer) build and
# other build types are not affected.
#
# The list is made by running each program's cheap commands and recording
# the functions they execute; after changes to what a start runs,
# regenerate it and commit the result:
#
#   scripts/startup_order.py        (the script's header says what it needs)
#
# The generator reads the link map of each program, which is written next
# to it when RIGKIT_LINK_MAP is on.

option(RIGKIT_LINK_MAP "Write a link map next to each release program" OFF)

set(RIGKIT_STARTUP_ORDER_LIST ${CMAKE_CURRENT_LIST_DIR}/startup_order.txt)
set(RIGKIT_STARTUP_ORDER OFF)
if(NOT RIGKIT_SANITIZE AND CMAKE_BUILD_TYPE STREQUAL "Release")
  set(RIGKIT_STARTUP_ORDER ON)
  # Libraries too: without LTO their objects are what the linker orders.
  add_compile_options(-ffunction-sections)
endif()

# Writes the linker script from the list: one input-section statement per
# line, so the output keeps the order of the list. A line names a function's
# section (".text.<symbol>") or, for objects built without a section per
# function (the C start files, the unwinder), the object's whole text
# ("crtbeginS.o(.text)", "libgcc_eh.a:unwind-dw2.o(.text)").
function(rigkit_startup_order_script out)
  set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    ${RIGKIT_STARTUP_ORDER_LIST})
  set(body "")
  if(EXISTS ${RIGKIT_STARTUP_ORDER_LIST})
    file(STRINGS ${RIGKIT_STARTUP_ORDER_LIST} lines)
    foreach(line IN LISTS lines)
      string(STRIP "${line}" line)
      # Anything else (a comment, a damaged line) is left out rather than
      # handed to the linker's script parser.
      if(line MATCHES "^\\.text\\.[A-Za-z0-9_.]+$")
        string(APPEND body "    *(${line})\n")
      elseif(line MATCHES "^[A-Za-z0-9_+-][A-Za-z0-9_.+-]*(:[A-Za-z0-9_.+-]+)?\\(\\.text\\)$")
        string(APPEND body "    *${line}\n")
      endif()
    endforeach()
  endif()
  # .fini runs at every exit too: here it shares a window with the rest
  # instead of taking one of its own after the whole text.
  string(APPEND body "    KEEP (*(SORT_NONE(.fini)))\n")
  set(script "/* Generated from ${RIGKIT_STARTUP_ORDER_LIST} by cmake/startup_order.cmake. */\n")
  string(APPEND script "SECTIONS\n{\n  .text.startup_order :\n  {\n${body}  }\n}\nINSERT BEFORE .text;\n")
  # Written only when it changes, so a reconfigure does not relink.
  file(CONFIGURE OUTPUT ${out} CONTENT "${script}" @ONLY)
endfunction()

if(RIGKIT_STARTUP_ORDER)
  set(RIGKIT_STARTUP_ORDER_SCRIPT ${CMAKE_BINARY_DIR}/startup_order.ld)
  rigkit_startup_order_script(${RIGKIT_STARTUP_ORDER_SCRIPT})
endif()

# rigkit_startup_order(TARGET): links a release program with the order.
function(rigkit_startup_order target)
  if(NOT RIGKIT_STARTUP_ORDER)
    return()
  endif()
  # With LTO the code is partitioned and compiled again at link time, so
  # the flag must be on the link line to reach those partitions.
  target_link_options(${target} PRIVATE -ffunction-sections
    "LINKER:-T,${RIGKIT_STARTUP_ORDER_SCRIPT}")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${RIGKIT_STARTUP_ORDER_SCRIPT})
  if(RIGKIT_LINK_MAP)
    target_link_options(${target} PRIVATE "LINKER:-Map=$<TARGET_FILE:${target}>.map")
  endif()
endfunction()
