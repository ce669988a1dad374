# Writes the files of the built-in page as byte arrays for the program to
# serve. Run with cmake -P:
#   -DPARTS="name=path|name=path|..." -DOUT=file.inc
#     every file of the page (its document, styles, modules, and the markdown
#     and sanitiser scripts from Debian's packages) as one table, kPageParts,
#     of {name, bytes, size}; the program serves each under its name.
#   -DWHOLE=file.html -DNAME=kArray
#     a page that is one file (the setup and login pages), as the byte array NAME.
# Nothing of the page is fetched from anywhere else at run time.
function(bytes_of file var)
  file(READ "${file}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "((0x..,){32})" "\\1\n" bytes "${bytes}")
  set(${var} "${bytes}" PARENT_SCOPE)
endfunction()
set(head "// Generated from src/serve/page by cmake/qm_embed_page.cmake.\n")
if(DEFINED WHOLE)
  bytes_of("${WHOLE}" bytes)
  file(WRITE "${OUT}" "${head}static constexpr unsigned char ${NAME}[] = {\n${bytes}\n};\n")
  return()
endif()
string(REPLACE "|" ";" parts "${PARTS}")
set(arrays "")
set(table "")
set(i 0)
file(MAKE_DIRECTORY "${OUT}.parts")
foreach(part IN LISTS parts)
  string(FIND "${part}" "=" eq)
  string(SUBSTRING "${part}" 0 ${eq} name)
  math(EXPR from "${eq} + 1")
  string(SUBSTRING "${part}" ${from} -1 path)
  set(file "${path}")
  if(name MATCHES "\\.js$")
    # A source-map comment would send developer tools after a file nobody serves.
    file(READ "${path}" text)
    string(REGEX REPLACE "\n//# sourceMappingURL=[^\n]*" "\n" text "${text}")
    set(file "${OUT}.parts/${name}")
    file(WRITE "${file}" "${text}")
  endif()
  bytes_of("${file}" bytes)
  string(APPEND arrays "static constexpr unsigned char kPagePart${i}[] = {\n${bytes}\n};\n")
  string(APPEND table "    {\"${name}\", kPagePart${i}, sizeof kPagePart${i}},\n")
  math(EXPR i "${i} + 1")
endforeach()
file(WRITE "${OUT}" "${head}${arrays}static constexpr pagePart kPageParts[] = {\n${table}};\n")
