# Rules of the source tree that no compiler checks. Run with cmake -P:
#   -DROOT=<folder of packages>
# Fails naming each file that breaks one:
# - a thread is detached: threads are owned and joined (std::jthread, an
#   owner, the shared executor);
# - a file writes a JSON record key by key and reads the same keys back key
#   by key: one field list (json/fields.h) drives both.
cmake_minimum_required(VERSION 3.25)
# Not records: JSON Schema documents and the tool arguments a hook payload
# adapts are rewritten member by member, a compat server's launch identity
# is built only to be hashed, a tool's arguments are read beside the schema
# that names them, and a test program's and an MCP server's messages are the
# peer's, not ours.
set(qm_not_records provider/schema.cc hook/protocol.cc pluginpkg/compat.cc agent/delegation/subagent_fleet.cc memory/tools.cc
    agent/capability/use_capability.cc agent/subagent/restricted_tools.cc agent/delegation/subagent_task.cc
    testing/programs/test_sidecar_main.cc plugin/client.cc)
# Records that still list their fields twice: the checkpoint file is written
# by a streaming encoder that splices large texts in, beside a tree form and
# a lenient reader; the session event log's records are written beside the
# messages they carry and read by a replay that skips message bodies; the
# others are read leniently (a member of the wrong kind is skipped, not
# refused), which a field list's reader does not do yet.
set(qm_records_listed_twice checkpoint/record.cc store/eventlog.cc mcplaunch/mcplaunch.cc plugin/schema_cache.cc
    serve/hub/remote.cc storage/storage.cc theme/theme.cc)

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
  # t.detach(), std::thread(...).detach() and p->detach() alike.
  if(text MATCHES "\\)[ \t\n]*(\\.|->)[ \t\n]*detach[ \t\n]*\\([ \t\n]*\\)"
     OR text MATCHES "[]A-Za-z_0-9][ \t\n]*(\\.|->)[ \t\n]*detach[ \t\n]*\\([ \t\n]*\\)")
    list(APPEND faults "${rel} detaches a thread: give it an owner that joins it")
  endif()
  if(rel MATCHES "_test\\.(cc|h)$" OR rel IN_LIST qm_not_records)
    continue()
  endif()
  # Written key by key: json::Writer's Key calls, members assigned into a
  # tree, or a tree built of key and value pairs.
  qm_literal_keys("${text}" "Key(String|Int|Uint|Double|Bool|Raw)?(OmitEmpty)?\\(\"[^\"]+\"" written)
  qm_literal_keys("${text}" "\\[\"[^\"]+\"\\][ \t]*=[^=]" assigned)
  qm_literal_keys("${text}" "{\"[A-Za-z_][A-Za-z_0-9]*\",[ \t\n]" paired)
  list(APPEND written ${assigned} ${paired})
  # Read key by key: the record reader's calls (on a record or through a
  # pointer to one), a tree's lookups, or helpers that take the tree and the
  # key (IntMember(obj, "size", n), json::FindKeyFold(obj, "name")). A field
  # list's own calls (its visitor v's String, Int, ...) are the rule, not a
  # second list; a tree named v is still a tree.
  set(read "")
  string(REGEX MATCHALL
         "[A-Za-z_0-9]*[])]?(\\.|->)(String|Bool|Int|Uint|Double|OptBool|OptInt|Strings|OptStrings|StringMap|OptStringMap|IntMap|Object|Records|RecordMap|value|contains|at|find)\\(\"[^\"]+\""
         calls "${text}")
  string(REGEX MATCHALL "[A-Za-z_0-9]*(Member|FindKey[A-Za-z]*)\\([^,()\"]*,[ \t\n]*\"[^\"]+\"" helpers "${text}")
  list(APPEND calls ${helpers})
  foreach(call IN LISTS calls)
    if(call MATCHES "^v\\.[A-Z]" OR NOT call MATCHES "\"([^\"]+)\"")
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
  if(rel IN_LIST qm_records_listed_twice)
    # The list only shrinks: a file that has its field list leaves it.
    if(n LESS 3)
      list(APPEND faults "${rel} no longer lists a record twice: take it off qm_records_listed_twice")
    endif()
  elseif(n GREATER_EQUAL 3)
    list(JOIN both ", " named)
    list(APPEND faults "${rel} writes and reads a record key by key (${named}): give it one field list (json/fields.h)")
  endif()
endforeach()

if(faults)
  list(JOIN faults "\n  " text)
  message(FATAL_ERROR "source rules broken:\n  ${text}")
endif()
