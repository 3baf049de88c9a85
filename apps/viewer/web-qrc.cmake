# Writes a resource list of every file the front-end build produced, under the prefix /web.
file(GLOB_RECURSE files RELATIVE ${DIST} ${DIST}/*)
list(SORT files)
set(body "<!DOCTYPE RCC><RCC version=\"1.0\">\n<qresource prefix=\"/web\">\n")
foreach(f IN LISTS files)
  string(APPEND body "  <file alias=\"${f}\">${DIST}/${f}</file>\n")
endforeach()
string(APPEND body "</qresource>\n</RCC>\n")
file(WRITE ${OUT} "${body}")
