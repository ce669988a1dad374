# Rules of the source tree that no compiler checks. Run with cmake -P:
#   -DROOT=<folder of packages>
# Fails naming each file that breaks one:
# - a thread is detached: threads are owned and joined (std::jthread, an
#   owner, the shared executor);
# - a file writes a JSON record key by key and reads the same keys back key
#   by key: one field list (json/fields.h) drives both.
cmake_minimum_required(VERSION 3.25)
# Not records: JSON Schema documents and the tool arguments a hook payload
# adapts are rewritten member by member, and a compat server's launch
# identity is built only to be hashed.
set(qm_not_records provider/schema.cc hook/protocol.cc pluginpkg/compat.cc)

# The keys a text names in calls matching pattern; the key is the first
# string literal of each match.
function(qm_literal_keys text pattern out)
  string(REGEX MATCHALL "${pattern}" calls "${text}")
  set(keys "")
  foreach(call IN LISTS calls)
    if(call MATCHES "\"([^\"]+)\"")
      list(APPEND keys "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES keys)
  set(${out} "${keys}" PARENT_SCOPE)
endfunction()

set(faults "")
get_filename_component(ROOT "${ROOT}" ABSOLUTE)
file(GLOB_RECURSE sources RELATIVE "${ROOT}" "${ROOT}/*.cc" "${ROOT}/*.h")
list(SORT sources)
foreach(rel IN LISTS sources)
  file(READ "${ROOT}/${rel}" text)
  # A list of semicolons would split the text; they do not matter here.
  string(REPLACE ";" " " text "${text}")
  if(text MATCHES "\\)[ \t\n]*\\.[ \t\n]*detach[ \t\n]*\\([ \t\n]*\\)" OR text MATCHES "[A-Za-z_]\\.detach\\(\\)")
    list(APPEND faults "${rel} detaches a thread: give it an owner that joins it")
  endif()
  if(rel MATCHES "_test\\.(cc|h)$" OR rel IN_LIST qm_not_records)
    continue()
  endif()
  # Written key by key: json::Writer's Key calls, or members assigned into a tree.
  qm_literal_keys("${text}" "Key(String|Int|Uint|Double|Bool|Raw)?(OmitEmpty)?\\(\"[^\"]+\"" written)
  qm_literal_keys("${text}" "\\[\"[^\"]+\"\\][ \t]*=[^=]" assigned)
  list(APPEND written ${assigned})
  # Read key by key: the record reader's calls or a tree's lookups. A field
  # list's own calls (on its visitor v) are the rule, not a second list.
  set(read "")
  string(REGEX MATCHALL
         "[A-Za-z_0-9]*[])]?\\.(String|Bool|Int|Uint|Double|OptBool|OptInt|Strings|OptStrings|StringMap|OptStringMap|IntMap|Object|Records|RecordMap|value|contains|at)\\(\"[^\"]+\""
         calls "${text}")
  foreach(call IN LISTS calls)
    if(call MATCHES "^v\\." OR NOT call MATCHES "\"([^\"]+)\"")
      continue()
    endif()
    list(APPEND read "${CMAKE_MATCH_1}")
  endforeach()
  set(both "")
  foreach(key IN LISTS written)
    if(key IN_LIST read AND NOT key IN_LIST both)
      list(APPEND both "${key}")
    endif()
  endforeach()
  list(LENGTH both n)
  if(n GREATER_EQUAL 3)
    list(JOIN both ", " named)
    list(APPEND faults "${rel} writes and reads a record key by key (${named}): give it one field list (json/fields.h)")
  endif()
endforeach()

if(faults)
  list(JOIN faults "\n  " text)
  message(FATAL_ERROR "source rules broken:\n  ${text}")
endif()
