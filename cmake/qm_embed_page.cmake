# Assembles the built-in page from its markup, style and script and the two
# libraries it runs (markdown and HTML sanitising, from Debian's packages),
# and writes it as a byte array for the program to serve. Run with cmake -P:
#   -DPAGE=page.html -DSTYLE=page.css -DSCRIPT=page.js -DWINDOW=window.js -DMARKED=... -DPURIFY=...
#   -DOUT=file.inc
# The page is one document: nothing is fetched from anywhere at run time.
# With -DWHOLE=file.html -DNAME=kArray a page that is one file already (the
# setup and login pages) is written as it is, as the byte array NAME.
function(write_bytes file name)
  file(READ "${file}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "((0x..,){32})" "\\1\n" bytes "${bytes}")
  file(WRITE "${OUT}" "// Generated from src/serve/page by cmake/qm_embed_page.cmake.\n"
                      "static constexpr unsigned char ${name}[] = {\n${bytes}\n};\n")
endfunction()
if(DEFINED WHOLE)
  write_bytes("${WHOLE}" "${NAME}")
  return()
endif()
foreach(part PAGE STYLE SCRIPT WINDOW MARKED PURIFY)
  file(READ "${${part}}" text_${part})
endforeach()
# A source-map comment would send developer tools after a file nobody serves.
foreach(lib MARKED PURIFY)
  string(REGEX REPLACE "\n//# sourceMappingURL=[^\n]*" "\n" text_${lib} "${text_${lib}}")
  # Inside a script element these would end it early.
  string(FIND "${text_${lib}}" "</script" end_tag)
  if(NOT end_tag EQUAL -1)
    message(FATAL_ERROR "${${lib}} holds a closing script tag")
  endif()
endforeach()
set(doc "${text_PAGE}")
foreach(slot STYLE SCRIPT WINDOW MARKED PURIFY)
  string(FIND "${doc}" "/*QM:${slot}*/" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${PAGE} has no /*QM:${slot}*/ slot")
  endif()
  string(REPLACE "/*QM:${slot}*/" "${text_${slot}}" doc "${doc}")
endforeach()
file(WRITE "${OUT}.html" "${doc}")
write_bytes("${OUT}.html" kIndexPageBytes)
